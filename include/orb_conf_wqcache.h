/*
 * orb_conf_wqcache.h - a persistent on-disk object cache shared by all processes
 * of one user on one machine.
 *
 * Objects are named by a 32-byte descriptor (WQCacheDesc), the SHA-256 digest of
 * whatever key bytes the caller hashes with wqcache_generate_desc, usually a
 * name such as a URL or a file name.  The digest is not made from the object's
 * bytes: an object is written once, and a later write under the same key with
 * other bytes is refused, so the cache keeps the bytes first written (pick a key
 * that changes when the bytes do, for instance a name plus a version).
 *
 * The cache lives in one directory, the cache root: the environment variable
 * WQCACHE_DIR, else $XDG_CACHE_HOME/orb_conf/wqcache, else
 * ~/.cache/orb_conf/wqcache (on Windows %LOCALAPPDATA%\orb_conf\wqcache).  Every
 * process of the user that uses the same root sees the same objects; an object
 * that one process is writing is reported as pending to the others, so that it
 * never has two writers.  When the stored bytes exceed the smaller of half the
 * volume's free space and 1 GiB, the least recently used third is evicted.  The
 * environment variable WQCACHE_MAX_BYTES (a whole number of bytes) lowers that
 * limit, never raises it; wqcache_init reads it when it loads the index, and the
 * limit of the process that loaded the index last holds for every process of the
 * root.
 *
 * Typical use (error handling shortened):
 *
 *     WQCacheDesc desc;
 *     void *h;
 *     cache_head head;
 *     unsigned char *data;
 *
 *     wqcache_init();                                 once per process
 *     wqcache_generate_desc(name, name_len, desc.file_id);
 *     switch (wqcache_open(&desc, 1, &h)) {
 *     case Cache_W_Ready:                             nobody has it: write it
 *         wqcache_write_raw_data(h, bytes, n, &head);
 *         wqcache_release(h, 0);
 *         break;
 *     case Cache_R_Ready:                             cached
 *         if (wqcache_read(h, &head, &data) == 0 && data != NULL)
 *             use(data, head.compress_data_size);
 *         wqcache_release(h, 0);                      data is gone after this
 *         break;
 *     case Cache_W_Pending:                           being written elsewhere:
 *         poll as shown at wqcache_query_status, then read or give up;
 *         wqcache_release(h, 0);
 *         break;
 *     default:                                        no handle, nothing to release
 *         break;
 *     }
 *     wqcache_cleanup();                              once, at the end
 *
 * Results.  Every function answers a 32-bit integer (wqcache_get_desc an
 * address): 0 or a status value on success, -1 on failure.  A failure that is not
 * the caller's mistake (a file that cannot be written, a lock that cannot be
 * taken in time, a shared segment of the wrong size) also writes one level-0
 * line, saying why, to the trace output (WQCACHE_TRACE_FILE, else standard
 * error; WQCACHE_TRACE_LEVEL 1 to 3 admits more detail).  Every function that
 * works on the index also answers -1 when the lock that all processes share
 * cannot be taken within WQCACHE_LOCK_TIMEOUT_MS milliseconds (default 30000).
 * No function throws, aborts or waits without a bound.
 *
 * Handles.  A handle (void *) comes from wqcache_open and is opaque.  Each open
 * that yields one and each wqcache_reference counts one reference; each
 * wqcache_release drops one.  A handle is valid from its open to its last
 * release, whatever other processes evict or delete meanwhile; after that, and
 * after this process's wqcache_cleanup or wqcache_delete_dir, every function
 * refuses it with -1 (a handle is compared against the live ones before
 * anything looks behind it, so a stale handle is safe to pass, never to use).
 *
 * Threads.  The functions may be called from any thread and from several
 * processes at once; the library starts no threads.  wqcache_init and
 * wqcache_cleanup must not overlap any other call of the same process, and
 * wqcache_delete_dir must not overlap a call that uses a handle.  One handle may
 * be used by several threads, but a thread must not release it while another
 * still uses it: give each holder a reference of its own (wqcache_reference).
 *
 * fork.  A child made by fork() inherits no usable cache: its calls answer -1
 * (with a level-0 line) until it calls wqcache_cleanup and then wqcache_init.
 * Handles inherited from the parent are never valid in the child.  A program
 * that execs after fork needs nothing.
 *
 * Signals (POSIX).  The cache's processes share one state file in the cache
 * root, mapped into memory.  So that a process is not ended by SIGBUS when that
 * file is cut from outside while it reads it, the first wqcache_init installs a
 * SIGBUS handler: a fault inside the mapping is answered by zero pages there
 * (the next call finds the cut and makes the state anew); any other fault goes
 * to the handler that was installed before.  A program that installs its own
 * SIGBUS handler after wqcache_init should pass on the faults it does not
 * expect to the one it replaced.
 *
 * This header is plain C (C89 and later) and C++ (C++98 and later).
 */
#ifndef ORB_CONF_WQCACHE_H
#define ORB_CONF_WQCACHE_H

#include <stdint.h>

/* The package's version.  ORB_CONF_WQCACHE_VERSION is MAJOR * 10000 +
 * MINOR * 100 + PATCH, for comparisons in the preprocessor.  Programs built
 * against one MAJOR version run with any later release of it. */
#define ORB_CONF_WQCACHE_VERSION_MAJOR 1
#define ORB_CONF_WQCACHE_VERSION_MINOR 3
#define ORB_CONF_WQCACHE_VERSION_PATCH 0
#define ORB_CONF_WQCACHE_VERSION \
    (ORB_CONF_WQCACHE_VERSION_MAJOR * 10000 + ORB_CONF_WQCACHE_VERSION_MINOR * 100 + ORB_CONF_WQCACHE_VERSION_PATCH)

#if defined(_WIN32)
#  if defined(ORB_CONF_WQCACHE_BUILD)
#    define WQCACHE_API __declspec(dllexport)
#  else
#    define WQCACHE_API __declspec(dllimport)
#  endif
#else
#  define WQCACHE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Names one cached object: normally the SHA-256 digest of a key, made by
 * wqcache_generate_desc; any 32 bytes are accepted.  All 32 bytes are compared. */
typedef struct WQCacheDesc {
    unsigned char file_id[32];
} WQCacheDesc;

/* The head of a cached object, 24 bytes with natural alignment.
 *
 *   raw_data_size       the object's size as the caller counts it (before any
 *                       compression of its own); the size wqcache_read_raw_data
 *                       copies.  It is not kept across processes: a record in
 *                       the index holds the stored size only, so an object
 *                       found in the index (written by another process, or
 *                       before a restart) reports raw_data_size equal to
 *                       compress_data_size.
 *   compress_flag       a byte of the caller's own, stored and returned,
 *                       never interpreted (0 from wqcache_write_raw_data).
 *   compress_data_size  the number of bytes stored: the length of the bytes that
 *                       wqcache_write takes and wqcache_read lends; 1 to
 *                       4 GiB - 1 (0xFFFFFFFF) bytes, the most a record holds.
 *                       An object larger than the cache's eviction limit is
 *                       stored all the same, and then evicts every other
 *                       object: keep objects well below the limit.
 *   reserved            set to 0 by every write and load.
 *   access_time         the last access, in seconds since 1970-01-01 UTC;
 *                       eviction removes the least recently accessed first. */
typedef struct cache_head {
    uint32_t raw_data_size;
    uint8_t compress_flag;
    uint32_t compress_data_size;
    uint32_t reserved;
    int64_t access_time;
} cache_head;

/* Results of wqcache_open (and status values; see wqcache_open for each).
 *
 *   Cache_Not_Open   0  not cached and opened for reading, or no descriptor:
 *                       no handle.
 *   Cache_R_Ready    1  cached, and its bytes are in memory: read them.
 *   Cache_W_Ready    2  not cached and nobody writes it: the caller is its one
 *                       writer and should write it, then release.
 *   Cache_W_Pending  3  being written (by another process, or through another
 *                       open in this one), or cached but its bytes could not
 *                       be loaded: poll wqcache_query_status, or release.
 *   Cache_W_Full     4  too many objects are being written at this moment by
 *                       all processes together (the shared list of objects
 *                       being written is full): no handle.  Nothing is wrong
 *                       with the cache; try again later, or do without it. */
enum {
    Cache_Not_Open = 0,
    Cache_R_Ready = 1,
    Cache_W_Ready = 2,
    Cache_W_Pending = 3,
    Cache_W_Full = 4
};

/* wqcache_generate_desc - make a descriptor from key bytes.
 *
 * Writes the SHA-256 digest of the `length` bytes at `data` into the 32 bytes
 * at `digest` (normally a WQCacheDesc's file_id).  `length` may be 0 (the digest
 * of empty input; `data` must still not be NULL).  Needs no wqcache_init.
 *
 * Returns 0, or -1 when `data` or `digest` is NULL (nothing is written) or the
 * digest could not be made. */
WQCACHE_API int32_t wqcache_generate_desc(const void *data, uint32_t length, unsigned char *digest);

/* wqcache_get_desc - the descriptor a handle was opened with.
 *
 * Returns the address of the handle's own copy of its descriptor, valid as long
 * as the handle (until its last release), or NULL for a handle that is not
 * valid or before wqcache_init.  The caller must not write through it or free it. */
WQCACHE_API const WQCacheDesc *wqcache_get_desc(void *handle);

/* wqcache_open - open the object that `desc` names.
 *
 * `for_write` 0 opens for reading; any other value offers to write the object
 * when nobody has it.  The flag only matters for an object that is not cached:
 * a cached object opened for writing answers Cache_R_Ready.  `*handle` receives
 * the handle, or NULL.
 *
 * Returns, with *handle:
 *   -1               `handle` is NULL (nothing happens), the module is not
 *                    initialised, the index lock could not be taken in time, or
 *                    the handle would need a 256th reference; *handle is NULL.
 *   Cache_Not_Open   `desc` is NULL, or the object is not cached and `for_write`
 *                    is 0; *handle is NULL.
 *   Cache_R_Ready    a handle; read the bytes, then wqcache_release.
 *   Cache_W_Ready    a handle; this process is the object's one writer until it
 *                    writes it or releases the handle unwritten (which lets
 *                    another process write it).  Write once, then release.
 *   Cache_W_Pending  a handle to wait with: see wqcache_query_status.
 *   Cache_W_Full     *handle is NULL; see the enumeration above.
 * Cache_R_Ready, Cache_W_Ready and Cache_W_Pending may come with a NULL handle
 * when memory for the entry could not be had; treat that as a failure.
 *
 * Opening an object again in the same process while the handle is open answers
 * the same handle (one more reference to release).  Opening a cached object
 * counts as an access for eviction. */
WQCACHE_API int32_t wqcache_open(const WQCacheDesc *desc, unsigned char for_write, void **handle);

/* wqcache_query_status - whether a pending object has been written.
 *
 * Returns Cache_R_Ready (1) with the object's head copied into `*head` once the
 * writer's record has arrived (its bytes are then in memory and can be read),
 * Cache_W_Pending (3) while it has not, and -1 for a NULL `head` or a handle that
 * is not valid.
 *
 * The polling protocol.  A watcher is never told that a writer gave up, crashed
 * or failed: its status simply stays Cache_W_Pending.  Poll with a deadline of
 * your own and release the handle when it passes:
 *
 *     deadline = now() + 2 seconds;
 *     while ((st = wqcache_query_status(h, &head)) == Cache_W_Pending && now() < deadline)
 *         sleep_ms(10);
 *     if (st == Cache_R_Ready) read it;
 *     wqcache_release(h, 0);        in every case
 *
 * After giving up, opening the descriptor again for writing answers
 * Cache_W_Ready once the writer is gone (its process exited or it released the
 * handle unwritten), so the caller may then write the object itself. */
WQCACHE_API int32_t wqcache_query_status(void *handle, cache_head *head);

/* wqcache_read - lend the object's stored bytes.
 *
 * Copies the object's head into `*head` and stores into `*data` the address of
 * the library's own copy of the compress_data_size stored bytes, loading them
 * from disk if they are not in memory.  The bytes belong to the library: do not
 * write through the address or free it.  They stay valid until the handle's last
 * release (by any holder of it) or this process's wqcache_cleanup or
 * wqcache_delete_dir, whichever comes first; copy them to keep them longer.
 *
 * Returns 0, or -1 for a NULL `head` or `data` or a handle that is not valid.  On
 * 0, `*data` is NULL when the bytes could not be loaded (the data file is gone or
 * short: the object is then dropped at the handle's last release and may be
 * written again); check it.  A read counts as an access for eviction. */
WQCACHE_API int32_t wqcache_read(void *handle, cache_head *head, unsigned char **data);

/* wqcache_read_raw_data - copy the object's bytes into a buffer of the caller's.
 *
 * Copies raw_data_size bytes into `buffer` and stores that size into `*size`.
 * The library is not told the buffer's size: `buffer` MUST hold at least the
 * raw_data_size of the object's head, as learnt from wqcache_query_status,
 * wqcache_read or wqcache_write_raw_data; a smaller buffer is overrun.  Only bytes
 * already in memory are copied (an open answering Cache_R_Ready, a read or a
 * write put them there); the data file is not read.
 *
 * Returns 0, or -1 for a NULL `buffer` or `size`, a handle that is not valid, bytes
 * not in memory, or a head whose raw_data_size exceeds its compress_data_size
 * (nothing is copied then). */
WQCACHE_API int32_t wqcache_read_raw_data(void *handle, unsigned char *buffer, uint32_t *size);

/* wqcache_write - store the object's bytes and head, as given.
 *
 * For a handle opened with Cache_W_Ready.  Stores the compress_data_size bytes at
 * `data` with the head `*head` (compress_flag and raw_data_size are the caller's
 * own; a compressed object says so there) and records the object in the index,
 * which makes it visible to every process.  Sets head->reserved to 0.  The bytes
 * are copied: the caller keeps its buffer.  They reach the disk before the
 * function returns (without fsync).
 *
 * Returns 0, or -1 for a NULL `head` or `data`, a handle that is not valid, an
 * object the index already records (an object is written once; the stored bytes
 * stay as they are), or a data file or index record that could not be written
 * (the object is then not cached; releasing the handle lets another writer try). */
WQCACHE_API int32_t wqcache_write(void *handle, cache_head *head, const unsigned char *data);

/* wqcache_write_raw_data - store `size` plain bytes.
 *
 * As wqcache_write, with a head the library makes: raw_data_size and
 * compress_data_size are `size`, compress_flag is 0; on 0 it is copied into
 * `*head`.  Returns 0, or -1 as wqcache_write does, and for a `size` of 0. */
WQCACHE_API int32_t wqcache_write_raw_data(void *handle, const unsigned char *data, uint32_t size,
                                           cache_head *head);

/* wqcache_reference - add one reference to a handle, for another holder.
 *
 * Returns the handle's new reference count (2 after one open), or -1 for a handle
 * that is not valid or one that already holds 255 references.  Each reference is
 * dropped by one wqcache_release. */
WQCACHE_API int32_t wqcache_reference(void *handle);

/* wqcache_release - drop one reference to a handle.
 *
 * The last release frees the bytes that wqcache_read lent and ends the handle; an
 * object that was never written is then given up, so that another process may
 * write it.  `unused` is ignored (pass 0).
 *
 * Returns 0, or -1 for a handle that is not valid (already fully released,
 * ended by wqcache_cleanup or wqcache_delete_dir, or never opened). */
WQCACHE_API int32_t wqcache_release(void *handle, uint32_t unused);

/* wqcache_init - set the module up in this process.
 *
 * Call once per process before any other function but wqcache_generate_desc.
 * Takes the cache root from its setting (WQCACHE_DIR or the default above),
 * creates it (0700) if it is missing, attaches to the shared state of the
 * processes that use the same root and loads the index.  A second call while
 * initialised changes nothing and answers 0 (with a level-0 line).
 *
 * Returns 0, or -1 with a level-0 line when the root is empty, too long (more
 * than 181 UTF-16 units), not the user's own or not valid UTF-8, when the shared
 * state cannot be made or has another layout, or when the index lock cannot be
 * taken in time.  After -1 the module stays uninitialised and a later call may
 * try again. */
WQCACHE_API int32_t wqcache_init(void);

/* wqcache_cleanup - take the module down in this process.
 *
 * Ends every handle of this process (the bytes wqcache_read lent are freed) and
 * gives up the objects this process was writing, detaches from the shared state
 * (the last process of a root removes it), and leaves the module as before
 * wqcache_init, which may be called again.  Harmless when not initialised.
 *
 * Returns 0. */
WQCACHE_API int32_t wqcache_cleanup(void);

/* wqcache_delete_dir - empty the cache, for every process of the root.
 *
 * Deletes every object's data file and the index (only names the cache made;
 * anything else in the root stays), ends every handle of this process and starts
 * a fresh, empty index that makes the other processes drop what they knew.  Other
 * processes' handles stay valid, but their bytes are gone from disk.
 *
 * Returns -1, in every case (also when not initialised). */
WQCACHE_API int32_t wqcache_delete_dir(void);

#ifdef __cplusplus
}
#endif

#endif /* ORB_CONF_WQCACHE_H */
