#include "v120/cache/cache2/index/file/wq_pending_deletions.h"

#include <string.h>
#include "support/util/wq_platform.h"

namespace {

const unsigned char k_magic[8] = {'W', 'Q', 'D', 'E', 'L', '1', '\r', '\n'};

void put_u32(unsigned char *at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(v >> (8 * i));
}

uint32_t get_u32(const unsigned char *at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= (uint32_t)at[i] << (8 * i);
    return v;
}

int64_t id_at(uint32_t i)
{
    return (int64_t)wq_deletions_header_size + (int64_t)i * wq_deletions_id_size;
}

} // namespace

WQPendingDeletions::WQPendingDeletions(const char16_t *root) : m_path(), m_count(0), m_next_leaf(0)
{
    if (wq_deletions_file_path(m_path, root) < 0) {
        m_path[0] = 0;   // a cut name names nothing of the cache's
    }
}

bool WQPendingDeletions::write_header(WQ_FILE *f, uint32_t next_leaf)
{
    unsigned char h[wq_deletions_header_size];
    memset(h, 0, sizeof(h));
    memcpy(h, k_magic, sizeof(k_magic));
    put_u32(h + 8, next_leaf);
    return wq_fpwrite(f, h, sizeof(h), 0) == sizeof(h);
}

bool WQPendingDeletions::add(const unsigned char *ids, size_t count)
{
    if (m_path[0] == 0) {
        wq_set_errno(22);
        return false;
    }
    if (count == 0) {
        return true;
    }
    const size_t bytes = count * wq_deletions_id_size;
    if (open() == opened) {
        // Behind the ids already listed; the sweep starts again once they are all gone.
        const int64_t end = id_at(m_count);
        if (wq_fpwrite(m_file.get(), ids, bytes, end) != bytes) {
            const int err = wq_errno();
            (void)wq_ftruncate(m_file.get(), end);
            m_file.close();
            wq_set_errno(err);
            return false;
        }
        const bool ok = write_header(m_file.get(), 0);
        m_file.close();
        return ok;
    }
    // None (or one that could not even be opened): a new list, made whole
    // before any name leads to it is not needed, as a list cut short loses only
    // objects still recorded (it is written before the index leaves them out).
    if (!m_file.open(m_path, "w+b")) {
        return false;
    }
    const bool ok = write_header(m_file.get(), 0) &&
                    wq_fpwrite(m_file.get(), ids, bytes, wq_deletions_header_size) == bytes;
    const int err = wq_errno();
    if (m_file.close() != 0 || !ok) {
        (void)wq_remove_file(m_path);
        wq_set_errno(err);
        return false;
    }
    return true;
}

WQPendingDeletions::open_result WQPendingDeletions::open()
{
    m_count = 0;
    m_next_leaf = 0;
    if (m_path[0] == 0) {
        return none;
    }
    if (!m_file.open(m_path, "r+b")) {
        return wq_errno() == WQ_ENOENT ? none : failed;
    }
    int64_t size = wq_fsize(m_file.get());
    unsigned char h[wq_deletions_header_size];
    const bool header_ok = size >= (int64_t)sizeof(h) && wq_fpread(m_file.get(), h, sizeof(h), 0) == sizeof(h) &&
                           memcmp(h, k_magic, sizeof(k_magic)) == 0 && get_u32(h + 8) <= wq_deletions_leaves &&
                           get_u32(h + 12) == 0;
    if (!header_ok) {
        // Not a list of the cache's: none of it is used, and the whole tree is
        // swept for what an eviction may have left.
        if (wq_ftruncate(m_file.get(), 0) != 0 || !write_header(m_file.get(), 0)) {
            m_file.close();
            return failed;
        }
        return opened;
    }
    m_next_leaf = get_u32(h + 8);
    const int64_t ids = (size - (int64_t)sizeof(h)) / wq_deletions_id_size;
    m_count = ids > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)ids;
    if (id_at(m_count) != size) {
        (void)wq_ftruncate(m_file.get(), id_at(m_count));   // a cut-off last id
    }
    return opened;
}

bool WQPendingDeletions::read_last(unsigned char *out, uint32_t n)
{
    if (!m_file.is_open() || n > m_count) {
        return false;
    }
    const size_t bytes = (size_t)n * wq_deletions_id_size;
    return wq_fpread(m_file.get(), out, bytes, id_at(m_count - n)) == bytes;
}

bool WQPendingDeletions::drop_last(uint32_t n)
{
    if (!m_file.is_open() || n > m_count) {
        return false;
    }
    if (wq_ftruncate(m_file.get(), id_at(m_count - n)) != 0) {
        return false;
    }
    m_count -= n;
    return true;
}

bool WQPendingDeletions::set_next_leaf(uint32_t leaf)
{
    if (!m_file.is_open() || !write_header(m_file.get(), leaf)) {
        return false;
    }
    m_next_leaf = leaf;
    return true;
}

void WQPendingDeletions::remove()
{
    m_file.close();
    if (m_path[0] != 0) {
        (void)wq_remove_file(m_path);
    }
    m_count = 0;
    m_next_leaf = 0;
}
