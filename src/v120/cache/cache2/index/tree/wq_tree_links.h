// Links planted in the cache's tree. The tree is the cache's own (mode 0700), yet
// a link found in it is never followed by a write or a deletion: through it the
// library would change a file outside the tree.
#ifndef WQ_TREE_LINKS_H
#define WQ_TREE_LINKS_H

// True when root/h or root/h/hl, a level above the data file of `id`, is a link
// (or anything but a plain file or a directory): then nothing may be written or
// deleted through the data file's path, which would lead outside the tree. A
// level that is missing or a plain file is no link; the file's own open or
// removal then fails as it would anyway.
bool data_file_levels_have_link(const char16_t *root, const unsigned char *id);

// True when `name` in directory `dir` is there and is not a plain file or a
// directory (a symbolic link, for one).
bool tree_item_is_link(const char16_t *dir, const char16_t *name);

// The same for the last component of `path`.
bool tree_path_is_link(const char16_t *path);

#endif
