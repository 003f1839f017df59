// wqcache id KEY: the id of the object of KEY, without looking at a cache.
#include <stdio.h>

#include "wqcache_tool.h"

namespace wqtool {

// Makes the descriptor of KEY with the same desc_of_key that put and get use and prints its id in
// hexadecimal, so the ids agree although no root is chosen and no session opened.
const char *const id_help =
    "Usage: wqcache id KEY\n"
    "\n"
    "Prints the 64-digit id of the object that 'wqcache put KEY' would store (the\n"
    "SHA-256 of the key's bytes), as 'wqcache ls' shows it. Looks at no cache and\n"
    "stores nothing.\n"
    "\n"
    "Options:\n"
    "  --help   this text\n"
    "\n"
    "Exit codes: 0 printed; 2 bad usage or failure.\n";

int cmd_id(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {}, {"KEY"}, 1);
    if (rc >= 0) return rc;
    const std::string key = args.plain[0];
    // put and get refuse an empty key as well, so no id is printed that they would not accept.
    if (key.empty()) return usage_error(name, "KEY must not be empty");
    WQCacheDesc desc;
    if (!desc_of_key(key, &desc)) {
        complain(name, "cannot make the descriptor of the key");
        return exit_failure;
    }
    printf("%s\n", hex_id(desc.file_id).c_str());
    return exit_done;
}

} // namespace wqtool
