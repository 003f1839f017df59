// System names of the shared objects: "Local\" + name + "." + the first 16 hex
// digits of SHA-256 of the cache root. The session's local namespace keeps them
// to the processes of one logon session; the digest gives each cache root
// objects of its own.
#include <string>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

std::string win_object_name(const char *name, const char16_t *root) {
    char digest[17];
    root_digest16(root, digest);
    std::string s = "Local\\";
    s += name ? name : "";
    s += '.';
    s += digest;
    return s;
}

} // namespace wqutil

std::string wq_shared_object_name(const char *name) {
    return wqutil::win_object_name(name, wqutil::objects_root());
}
