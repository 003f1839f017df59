// System names of the shared objects: "/" + name + "." + uid + "." + the first 16
// hex digits of SHA-256 of the cache root, so that each user and each cache root
// have objects of their own.
#include <unistd.h>

#include <string>

#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

std::string posix_object_name(const char *name, const char16_t *root) {
    char digest[17];
    root_digest16(root, digest);
    std::string s = "/";
    s += name ? name : "";
    s += '.';
    s += std::to_string((unsigned long)getuid());
    s += '.';
    s += digest;
    return s;
}

} // namespace wqutil

std::string wq_shared_object_name(const char *name) {
    return wqutil::posix_object_name(name, wqcfg_get_cache_dir_unicode());
}
