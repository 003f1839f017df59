// The list of deletions an eviction leaves behind, "wqcache.del" in the cache
// root: the objects whose records it took out of the index and whose data files
// are deleted later, a few at a time, by whichever process holds the index mutex
// next, and how far the sweep of the tree that follows them has come. It is on
// disk so that a process killed between the rewrite of the index and the last
// deletion loses none of them.
//
// Layout: "WQDEL1\r\n" (8 bytes), the next leaf directory of the sweep (uint32
// little-endian, 0..256; 256: swept), 4 bytes 0, then the 32-byte file_ids.
// Nothing in it is trusted: a file of another form, or a cut-off last id, is
// mended as it is found (a damaged list becomes an empty one whose sweep starts
// from the first leaf); and a list only ever names objects, never paths: what
// is deleted is the data file the cache builds from a file_id under its root.
//
// REQUIRES (every operation): the index mutex held.
#ifndef WQ_PENDING_DELETIONS_H
#define WQ_PENDING_DELETIONS_H

#include <stddef.h>
#include <stdint.h>
#include "v120/cache/cache2/index/file/wq_index_file_handle.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"

enum {
    wq_deletions_header_size = 16,
    wq_deletions_id_size = 32,
    wq_deletions_leaves = 256   // root/h/hl: the sweep's steps
};

class WQPendingDeletions {
public:
    explicit WQPendingDeletions(const char16_t *root);
    WQPendingDeletions(const WQPendingDeletions &) = delete;
    WQPendingDeletions &operator=(const WQPendingDeletions &) = delete;

    // Adds `count` ids (32 bytes each, one after another) and sets the sweep back
    // to its start: after this eviction the tree is swept whole again. The list
    // is made when there is none. false (the error number set) when they could
    // not all be written: the list is as it was, as far as it was whole.
    bool add(const unsigned char *ids, size_t count);

    enum open_result { none, opened, failed };
    // Opens the list to work through it; a damaged one is mended first (above).
    open_result open();
    // Of the opened list.
    uint32_t count() const { return m_count; }
    uint32_t next_leaf() const { return m_next_leaf; }
    // The last `n` ids (n <= count()) into `out` (32 * n bytes).
    bool read_last(unsigned char *out, uint32_t n);
    // Drops the last `n` ids.
    bool drop_last(uint32_t n);
    bool set_next_leaf(uint32_t leaf);
    // Everything done: the list goes.
    void remove();

private:
    bool write_header(WQ_FILE *f, uint32_t next_leaf);

    char16_t m_path[wq_path_units];
    WQIndexFileHandle m_file;
    uint32_t m_count;
    uint32_t m_next_leaf;
};

#endif
