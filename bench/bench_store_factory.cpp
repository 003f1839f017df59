// The stores by name.
#include "bench_store.h"

namespace wqbench {

// Maps a store's name to a new object that the caller owns. The makers are declared by hand, so
// each signature must match its definition in the store's own source file.
std::unique_ptr<Store> make_floor_store(bool locked);
std::unique_ptr<Store> make_wqcache_store();
std::unique_ptr<Store> make_sqlite_store();
std::unique_ptr<Store> make_lmdb_store();

// Names match exactly, case included; any other name gives a null pointer.
std::unique_ptr<Store> make_store(const std::string &name) {
    if (name == "floor") return make_floor_store(false);
    if (name == "floor-lock") return make_floor_store(true);
    if (name == "wqcache") return make_wqcache_store();
    if (name == "sqlite") return make_sqlite_store();
    if (name == "lmdb") return make_lmdb_store();
    return nullptr;
}

const std::vector<std::string> &store_names() {
    static const std::vector<std::string> names{"floor", "floor-lock", "wqcache", "sqlite", "lmdb"};
    return names;
}

} // namespace wqbench
