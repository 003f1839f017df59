// The cache roots that entries were made under, each kept once for the life of
// the process, so that an entry holds a pointer to its root instead of a copy.
#ifndef WQ_ENTRY_ROOT_H
#define WQ_ENTRY_ROOT_H

// The kept copy of `root` (its first 255 units), equal to it unit for unit; the
// same pointer for every equal root; null when no room was left for it. Never
// freed. Thread-safe.
const char16_t *wq_entry_root(const char16_t *root);

#endif
