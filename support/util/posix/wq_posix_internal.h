// Declarations shared by the POSIX files of the utility library.
#ifndef WQ_POSIX_INTERNAL_H
#define WQ_POSIX_INTERNAL_H

#include <string>

namespace wqutil {

// "/" + name + "." + uid + "." + root_digest16(root). root is a pointer that
// wqcfg_get_cache_dir_unicode returned.
std::string posix_object_name(const char *name, const char16_t *root);

// True when the object named `name` is the one open at fd (same device and inode).
bool posix_same_object(const std::string &name, int fd);

} // namespace wqutil

#endif
