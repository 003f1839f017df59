// Declarations shared by the POSIX files of the utility library.
#ifndef WQ_POSIX_INTERNAL_H
#define WQ_POSIX_INTERNAL_H

#include <string>

namespace wqutil {

// "/" + name + "." + uid + "." + root_digest16(root). root is a pointer that
// wqcfg_get_cache_dir_unicode returned.
std::string posix_object_name(const char *name, const char16_t *root);

// shm_open(name, flags, 0600) that accepts only an object of this user with no
// access for others: /dev/shm is shared by all users, and an object planted there
// under our name by someone else must not become our lock or our shared data.
// -1 and errno (EACCES for a foreign object) otherwise.
int posix_open_private(const std::string &name, int flags);

// True when the object named `name` is the one open at fd (same device and inode).
bool posix_same_object(const std::string &name, int fd);

} // namespace wqutil

#endif
