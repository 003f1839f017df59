// The stores that the benchmark sets side by side: the floor (raw files), the lock
// floor (raw files, one flock round per operation), the cache, SQLite and LMDB. Each is used by one process at a time through one object; several
// processes open the same root at once.
#ifndef WQ_BENCH_STORE_H
#define WQ_BENCH_STORE_H

#include <stddef.h>
#include <stdint.h>
#include <memory>
#include <string>
#include <vector>

namespace wqbench {

// The 32-byte id of benchmark object number i: the SHA-256 digest of its name, made
// with wqcache_generate_desc so that every store sees the same ids.
struct ObjectId {
    unsigned char bytes[32];
};
ObjectId object_id(uint64_t i);
std::vector<ObjectId> object_ids(const std::vector<uint64_t> &numbers);

// Payloads: one fixed pattern per size, object number i stamped into the first and
// the last 8 bytes so that a get can tell whose bytes it holds.
void fill_pattern(unsigned char *buf, size_t size);
void stamp_payload(unsigned char *buf, size_t size, uint64_t i);
// What every store's get does with the bytes it hands back: a checksum over every
// byte (the sum of the 64-bit words) against the one that object i's payload
// has, and both stamps, so that every store pays for reading all the bytes it
// hands back, a mapped one (LMDB) its pages as the others their copies. True
// when both match. Sizes are multiples of 8 of at least 16 bytes.
bool check_payload(const unsigned char *buf, size_t size, uint64_t i);
// Computes what check_payload compares with for objects of `size` bytes, so
// that the first measured get does not pay for it.
void prime_payload_check(size_t size);

// A buffer aligned to `alignment` bytes, freed with the object.
class AlignedBuffer {
public:
    AlignedBuffer(size_t size, size_t alignment);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    unsigned char *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    size_t m_alignment;
    unsigned char *m_data;
    size_t m_size;
};

class Store {
public:
    virtual ~Store() {}
    virtual const char *name() const = 0;
    // Run once, in the driver, before any process opens the root: whatever must
    // exist before several processes meet (a schema, an environment).
    virtual bool prepare(const std::string &root) = 0;
    // Opens the root for this process. `max_size` bounds the objects it will get.
    virtual bool open(const std::string &root, size_t max_size) = 0;
    virtual void close() = 0;
    // Stores a new object; false on any failure.
    virtual bool put(const ObjectId &id, const unsigned char *data, size_t size) = 0;
    // Fetches an object and runs check_payload over the bytes the store hands back;
    // false when it is missing, has another size, or fails the check.
    virtual bool get(const ObjectId &id, uint64_t number, size_t size) = 0;
    // Stores many objects at once, as a bulk load would (untimed set-up).
    virtual bool put_many(const std::vector<ObjectId> &ids, const std::vector<uint64_t> &numbers, size_t size);
};

std::unique_ptr<Store> make_store(const std::string &name);

// The floor of loading an index: opens a file, reads it whole into a fresh buffer
// and closes it. False when it cannot be read; its length in *bytes.
bool floor_load_file(const std::string &path, uint64_t *bytes);
// Names of every store, the floor and the lock floor first.
const std::vector<std::string> &store_names();

// The data file of an object in the two-level tree that the floor and the cache
// share: root/h/hl/<64 hex digits>.dat, h and l the digits of the id's byte 0.
std::string data_file_dir(const std::string &root, const ObjectId &id);
std::string data_file_path(const std::string &root, const ObjectId &id);

} // namespace wqbench

#endif
