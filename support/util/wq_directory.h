// Directory helpers over UTF-16 paths.
#ifndef WQ_DIRECTORY_H
#define WQ_DIRECTORY_H

#include "wq_export.h"

// Creates every missing level (mode 0700); existing levels are left alone.
// 0 when the directory exists afterwards, -1 otherwise.
WQUTIL_API int createDirectoryW(const char16_t *path);

// Removes the tree at path; never follows a symbolic link (a link is removed as
// a link). 0 when nothing is left at path afterwards, -1 otherwise. `flags` is
// accepted and ignored.
WQUTIL_API int DeleteDirectoryW(const char16_t *path, int flags);

#endif
