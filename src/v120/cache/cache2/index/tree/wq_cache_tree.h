// Emptying the cache's tree: only the names the cache makes are removed.
#ifndef WQ_CACHE_TREE_H
#define WQ_CACHE_TREE_H

// Removes from the cache root what the cache makes there: "wqcache.idx",
// "wqcache.idx.tmp", "wqcache.del", the one-digit directories, the two-digit directories in
// them (whose names begin with their parent's digit) and, in those, the data
// files "<64 lower-case hex digits>.dat" (beginning with their directory's two
// digits); a directory goes once it is empty. Anything else (and a link under
// one of those names, and any directory that still holds something) stays; a
// level-1 line names what stayed. The root itself stays. Nothing is followed:
// every level is reached through the platform's no-follow walk.
// REQUIRES: the index mutex held (no other process writes the tree meanwhile).
// 0 when none of the cache's own names is left, -1 otherwise.
int wq_delete_cache_tree(const char16_t *root);

#endif
