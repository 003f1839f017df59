// Declarations shared by the Windows files of the utility library.
#ifndef WQ_WIN_INTERNAL_H
#define WQ_WIN_INTERNAL_H

#include <stddef.h>

#include <string>

namespace wqutil {

// UTF-16 path in the system's own form: the units of path with every '/' turned
// into '\'. False (errno ENOENT) for a null or empty path, ENOMEM without memory.
bool win_path(const char16_t *path, std::wstring &out);
// The same for a UTF-8 path.
bool win_path_utf8(const char *utf8_path, std::wstring &out);

// Sets errno from a Windows error code (GetLastError()).
void win_set_errno(unsigned long win_error);

// Writes count bytes at the file pointer of `handle` (a HANDLE), at most 1 GiB
// a call; the bytes written. Short only with errno set: from the system's
// error, or EIO when a call wrote nothing.
size_t win_write_all(void *handle, const void *buf, size_t count);

// "Local\" + name + "." + root_digest16(root): the session's own namespace, one
// object per directory. root is a pointer that objects_root() returned.
std::string win_object_name(const char *name, const char16_t *root);
std::wstring win_wide(const std::string &utf8);

// For a path under a root (tree_root_length): true when no level between the
// root and the last component is a reparse point (a symbolic link or junction),
// false (errno ELOOP) when one is. Paths outside a tree: true. *in_tree tells
// which. The system has no open-relative-to-handle call in its plain API, so
// the levels are checked by name; the file itself is checked on its handle.
bool win_tree_levels_plain(const std::wstring &p, bool *in_tree);

} // namespace wqutil

#endif
