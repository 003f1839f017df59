// The narrow platform layer: every system call of the cache goes through here.
// Paths are UTF-16 as the cache keeps them and are converted at the call.
#ifndef WQ_PLATFORM_H
#define WQ_PLATFORM_H

// Separator of the paths the cache builds, a UTF-16 literal to paste into formats:
// the system's own, so that the names stored in index records are native ones.
#ifdef _WIN32
#define WQ_PATH_SEP u"\\"
#else
#define WQ_PATH_SEP u"/"
#endif

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>
#include "wq_export.h"

// ---- errors ----------------------------------------------------------------
WQUTIL_API int wq_errno();                    // the calling thread's last error number
WQUTIL_API void wq_set_errno(int err);
WQUTIL_API const char *wq_strerror(int err);  // the system's text for an error number
enum { WQ_ENOENT = 2, WQ_ENOMEM = 12, WQ_EEXIST = 17 };

// ---- files -----------------------------------------------------------------
// Unbuffered file handle. Modes: "rb" read; "r+b" read and write, must exist,
// nothing truncated; "wb" write, created (0600) or truncated. No sharing
// restriction towards other openers. Failures set wq_errno().
// Under a root that the settings resolved (a tree walked without links) no
// link is followed, neither at a level nor at the file's own name; only a
// regular file of this user is opened; and "wb" makes a new file, and its missing levels: the old name is removed and the
// file created exclusively. The same walk serves every call below that takes a
// path; the directories it opened stay open (wq_tree_forget_dirs). Descriptors
// never take 0, 1 or 2 and close on exec.
struct WQ_FILE;
WQUTIL_API WQ_FILE *wq_fopen(const char16_t *path, const char *mode);
WQUTIL_API int wq_fclose(WQ_FILE *f);                         // 0 or -1
WQUTIL_API int wq_fseek(WQ_FILE *f, int64_t offset, int whence); // SEEK_SET/SEEK_END; 0 or -1
WQUTIL_API int64_t wq_ftell(WQ_FILE *f);                      // -1 on failure
// Reads or writes until count bytes are done or an error or end of file stops it;
// returns the bytes done.
WQUTIL_API size_t wq_fread(void *buf, size_t count, WQ_FILE *f);
WQUTIL_API size_t wq_fwrite(const void *buf, size_t count, WQ_FILE *f);
WQUTIL_API int wq_ftruncate(WQ_FILE *f, int64_t length);      // 0 or -1
WQUTIL_API int64_t wq_fsize(WQ_FILE *f);                      // -1 on failure
// The size that the open's own check of a file in a cache tree found, without
// asking again; -1 when the open did not look (a file made by it, or outside a tree).
WQUTIL_API int64_t wq_fsize_at_open(WQ_FILE *f);
// Positioned reads and writes: the file position stays as it was. Bytes done.
WQUTIL_API size_t wq_fpread(WQ_FILE *f, void *buf, size_t count, int64_t offset);
WQUTIL_API size_t wq_fpwrite(WQ_FILE *f, const void *buf, size_t count, int64_t offset);
// The open file's size, and whether a name still leads to it (false once it was
// removed or renamed over). 0, or -1 and wq_errno().
WQUTIL_API int wq_fstate(WQ_FILE *f, int64_t *size, bool *linked);
// The first `size` bytes of an open file, mapped read-only and private: their
// pages come from the file (no anonymous memory), and later writes to the file
// by others may or may not show. Null, with wq_errno(), when the file cannot be
// mapped (a pipe, a device, a size of 0). Unmap with wq_funmap.
WQUTIL_API const unsigned char *wq_fmap_read(WQ_FILE *f, uint64_t size);
WQUTIL_API void wq_funmap(const unsigned char *data, uint64_t size);  // null accepted
// True where a file that this process holds open may be removed or renamed over
// by other processes meanwhile, as the cache does with its index file.
WQUTIL_API bool wq_open_files_replaceable();

// 0 and the size when path names a regular file; -1 and wq_errno() otherwise.
WQUTIL_API int wq_stat_size(const char16_t *path, int64_t *size);
// The last change of a regular file, in seconds since 1970 (as wq_time_now). 0 or -1.
WQUTIL_API int wq_stat_mtime(const char16_t *path, int64_t *seconds);
WQUTIL_API int wq_remove_file(const char16_t *path);          // never a directory; 0 or -1
WQUTIL_API int wq_remove_directory(const char16_t *path);     // an empty directory only; 0 or -1
WQUTIL_API int wq_rename_file(const char16_t *from, const char16_t *to); // replaces `to`
// A new file that gets its name only once it is whole, and never in place of
// another: made with no name, written, then named with wq_flink; or, where the
// system makes no unnamed files, written under a name of the caller's own and
// renamed with wq_rename_new. A name already taken fails the naming with EEXIST
// (EISDIR when a directory has it, as an open of the name would say); nothing
// is replaced.
// A new file for writing, in the directory `path` would lie in (its missing
// levels made, as "wb" makes them), that no name leads to; the system removes
// it when it is closed unnamed. Null with *refused where the system or the file
// system makes no such files (Windows; remembered for the process); otherwise
// null and wq_errno() on failure.
WQUTIL_API WQ_FILE *wq_fopen_unnamed(const char16_t *path, bool *refused);
// Names a file of wq_fopen_unnamed `path`; it stays open. 0, or -1 and wq_errno().
WQUTIL_API int wq_flink(WQ_FILE *f, const char16_t *path);
// Renames `from` to `to` unless `to` is taken. 0, or -1 and wq_errno().
WQUTIL_API int wq_rename_new(const char16_t *from, const char16_t *to);
// Tests: wq_fopen_unnamed refuses from now on, as a file system without unnamed
// files does (true), or as the system decides again (false).
WQUTIL_API void wq_refuse_unnamed_files(bool refuse);
// Lets go of the directories of cache trees that this process holds open, so
// that the next walk opens each level again: for when the tree may have been
// made anew (a new generation of the index, a cleanup).
WQUTIL_API void wq_tree_forget_dirs();
// 1 when `path` is a directory this process may make files in; 0 when it is
// one, but it may not (no write permission, or a read-only volume); -1 when it
// is no directory (or is not there).
WQUTIL_API int wq_dir_writable(const char16_t *path);
// True where the shared state of a root is a file in the root, which outlives
// its processes (POSIX); false where it is named objects that go with their
// last handle (Windows).
WQUTIL_API bool wq_shared_state_in_root();
// Free bytes of the volume that holds path (all free bytes, not only the caller's).
// WQCACHE_TEST_FREE_BYTES, when it holds a number, is the answer instead.
WQUTIL_API int wq_disk_free_bytes(const char16_t *path, uint64_t *free_bytes);

// ---- time, processes --------------------------------------------------------
WQUTIL_API int64_t wq_time_now();            // seconds since 1970-01-01 UTC
// Microseconds on a clock that never goes back (from an arbitrary start), for
// bounding a stretch of work; not a time of day.
WQUTIL_API uint64_t wq_monotonic_us();
WQUTIL_API uint32_t wq_current_pid();
WQUTIL_API bool wq_process_alive(uint32_t pid);  // false only when it surely no longer exists
WQUTIL_API void wq_sleep_ms(unsigned ms);
// How many forks this process descends from (0 in a process that no fork made,
// always 0 on Windows). A plain load: costs no system call.
WQUTIL_API unsigned wq_fork_generation();

// ---- text -------------------------------------------------------------------
WQUTIL_API std::string wq_utf16_to_utf8(const char16_t *s);
WQUTIL_API std::u16string wq_utf8_to_utf16(const char *s);
WQUTIL_API size_t wq_u16len(const char16_t *s);

// ---- named shared memory ------------------------------------------------------
// Every process of the same user with the same cache root that attaches under the
// same name meets the same two regions: `slots` of slot_bytes and `room` of
// room_bytes. The object's name is the given name, the uid and a digest of the
// cache root then configured.
struct WQ_Shared_Segment;
// REQUIRES: the caller holds the named index mutex, which orders setups and
// teardowns. Attaches, creating the object (both regions zero, its memory
// reserved) when no other process is attached; *created tells which. Returns null,
// with wq_errno() and a level-0 trace line naming the object, when it can be
// neither created nor opened, when its memory cannot be reserved (what was made
// is removed again), or when the object under the name belongs to another user or
// is open to others. *slots and *room are null when it cannot be mapped whole.
WQUTIL_API WQ_Shared_Segment *wq_shared_attach(const char *name, size_t slot_bytes, size_t room_bytes,
                                               bool *created, void **slots, void **room);
// Unmaps and closes. With may_remove, the last process to detach removes the
// object (REQUIRES then: the index mutex held); without, the object is left for
// the next setup to make anew, and no lock call is made: a child of a fork lets
// go of its inherited copy this way, leaving the parent's locks and marks (they
// belong to the open file both share, which the parent keeps open). Null is
// accepted.
WQUTIL_API void wq_shared_detach(WQ_Shared_Segment *seg, bool may_remove = true);
// The object `name` of cache root `root` that the previous version of the cache
// kept in the system's shared-memory namespace (POSIX): removed when no process
// is attached to it (0, also when there is none, or when it is not this user's
// alone and so not the cache's); 1 when a process is attached to it (a process
// of the previous version uses the root); -1 when it cannot be told. Windows: 0.
WQUTIL_API int wq_shared_retire(const char *name, const char16_t *root);
// The system name that wq_shared_attach would use now (for tests and tools).
WQUTIL_API std::string wq_shared_object_name(const char *name);

// Owner marks of a segment: mark k is held by at most one attachment at a time,
// and the system lets go of it when the holding process ends, also when the
// process stays unreaped or its id is reused. A mark as recorded in shared memory,
// fixed-width so that 32- and 64-bit processes agree:
struct wq_shared_mark {
    uint32_t pid;
    uint32_t reserved;
    uint64_t start;     // the process's start time where the system needs it (Windows), else 0
};
enum : uint32_t { wq_shared_mark_limit = 1u << 20 };  // k stays below this
// REQUIRES: the index mutex held. Takes mark k for this attachment unless a live
// attachment holds it; `recorded` is what its previous taker recorded. Fills
// *mine with what to record; false when the mark is held.
WQUTIL_API bool wq_shared_take_mark(WQ_Shared_Segment *seg, uint32_t k, const wq_shared_mark *recorded,
                                    wq_shared_mark *mine);
// Gives mark k back; detaching gives back every mark of the attachment.
WQUTIL_API void wq_shared_drop_mark(WQ_Shared_Segment *seg, uint32_t k);
// False when the attachment that recorded `mark` under k has surely ended; true
// when it lives or when that cannot be told. Never asked for a mark this
// attachment holds. A null seg cannot be asked: true. No process id is ever
// taken for a mark (an ended process may stay unreaped, its id reused).
WQUTIL_API bool wq_shared_mark_alive(WQ_Shared_Segment *seg, uint32_t k, const wq_shared_mark *mark);

// Claims of objects for writing that outlive the shared state they are listed
// in: a state file removed, replaced, cut or overwritten, or the whole root
// removed, takes the pending list with it, but not the claims. On POSIX a claim
// is a read lock on one byte of the cache root's parent directory, at an offset
// named by the root and the object; the system drops it when its process ends
// (also unreaped, also when its id is reused). On Windows the named objects
// cannot be taken away while open: no claims are kept (every call succeeds and
// none is held elsewhere).
struct WQ_Claims;
// Null with a level-0 line when the parent directory cannot be opened.
WQUTIL_API WQ_Claims *wq_claims_open(const char16_t *root);
// Drops every claim of this opening. Null is accepted. In a child of a fork,
// closing its inherited opening leaves the parent's claims as they are.
WQUTIL_API void wq_claims_close(WQ_Claims *c);
// 1 when this opening claims the object now; 0 when another opening holds a
// claim of it (nothing taken: the check and the take are one call where the
// system allows); -1 (with a level-0 line) when the system refused it.
WQUTIL_API int wq_claims_take(WQ_Claims *c, const unsigned char id[32]);
WQUTIL_API void wq_claims_drop(WQ_Claims *c, const unsigned char id[32]);
// True when another opening (another process, or another opening of this one)
// holds a claim of the object, or when that cannot be told.
WQUTIL_API bool wq_claims_held_elsewhere(const WQ_Claims *c, const unsigned char id[32]);

// ---- child processes (tests, tools) -------------------------------------------
struct WQ_Process;
// Starts program with argv (argv[0] is the program; null-terminated list) and, when
// env is non-null, these extra "NAME=value" entries (null-terminated) on top of
// this process's environment. Null when it cannot be started.
WQUTIL_API WQ_Process *wq_spawn(const char *program, const char *const *argv, const char *const *env);
// Waits up to timeout_ms (negative: forever); 0 and *exit_code when it ended
// (a signal's death reports 128 + the signal), -1 on timeout.
WQUTIL_API int wq_process_wait(WQ_Process *p, int timeout_ms, int *exit_code);
WQUTIL_API void wq_process_kill(WQ_Process *p);   // abrupt: SIGKILL / TerminateProcess
// Stops a running child where it is, holding whatever it holds, until
// wq_process_continue (tests: a holder that lives but does not go on). POSIX:
// SIGSTOP / SIGCONT; Windows: every thread of the child suspended / resumed.
// 0, or -1 when it could not be done.
WQUTIL_API int wq_process_stop(WQ_Process *p);
WQUTIL_API int wq_process_continue(WQ_Process *p);
WQUTIL_API uint32_t wq_process_id(WQ_Process *p);
WQUTIL_API void wq_process_free(WQ_Process *p);    // kills and reaps it when still running
// wq_spawn with the child's standard output and error going to files (UTF-8
// paths, created or truncated, mode 0600); a null path keeps this process's
// stream. Null when a file cannot be opened or the program cannot be started.
WQUTIL_API WQ_Process *wq_spawn_to_files(const char *program, const char *const *argv, const char *const *env,
                                         const char *stdout_path, const char *stderr_path);
// Full path of the running program.
WQUTIL_API std::string wq_self_exe_path();
// Limits the size of every file that this process writes to `bytes` (tests: a write
// past it fails with EFBIG instead of raising a signal). 0, or -1 and wq_errno().
// On Windows the limit binds the writes of wq_fwrite and wq_ftruncate only.
WQUTIL_API int wq_limit_file_size(uint64_t bytes);
// Tests: opens an existing file for reading so that nobody can delete or rename
// it while it stays open (Windows: opened without delete sharing, as some other
// programs open files). POSIX has no such open: null and ENOTSUP there.
// Closed with wq_fclose.
WQUTIL_API WQ_FILE *wq_fopen_undeletable(const char16_t *path);

// ---- terminals, directory listings, local time (tools) --------------------------
// True when standard stream `stream` (0 input, 1 output, 2 error) is a terminal.
WQUTIL_API bool wq_is_terminal(int stream);
// Gives each standard stream that is closed the null device, so that no file or
// shared object this process opens later takes its place (bytes meant for
// standard output would land in it). 0, or -1 and wq_errno() when one could not be
// given.
WQUTIL_API int wq_fill_closed_standard_streams();
// Which standard streams are closed: bit 0 input, bit 1 output, bit 2 error. A
// program that refuses to run without them calls this before it opens anything.
WQUTIL_API int wq_closed_standard_streams();
// A file that a user names as a tool's output: created with the permissions the
// user's umask leaves of 0666 (the system's defaults on Windows), or truncated.
struct WQ_User_File;
WQUTIL_API WQ_User_File *wq_user_file_create(const char16_t *path);  // null and wq_errno()
// Writes until count bytes are done or an error stops it; returns the bytes done.
WQUTIL_API size_t wq_user_file_write(WQ_User_File *f, const void *buf, size_t count);
WQUTIL_API int wq_user_file_close(WQ_User_File *f);                  // 0 or -1; null accepted
// Standard input and output carry bytes unchanged from here on (no newline
// translation where the system has one).
WQUTIL_API void wq_binary_stdio();
enum { WQ_ITEM_FILE = 1, WQ_ITEM_DIRECTORY = 2, WQ_ITEM_OTHER = 3 };
struct wq_dir_item {
    std::u16string name;   // the name alone, never "." or ".."
    int kind;              // WQ_ITEM_*; a symbolic link is WQ_ITEM_OTHER, never followed
};
// The names in directory `path`, in no particular order. 0, or -1 and wq_errno().
WQUTIL_API int wq_list_directory(const char16_t *path, std::vector<wq_dir_item> *items);
// The kind (WQ_ITEM_*) that wq_list_directory(dir) would report for the entry
// `name`, without listing the whole directory; 0 when it would not list it (no
// such entry, `dir` cannot be listed or is itself a link, or `name` is empty, "."
// or "..", or holds a separator).
WQUTIL_API int wq_dir_item_kind(const char16_t *dir, const char16_t *name);
// Gives the whole memory pages that lie inside [p, p + size) back to the system;
// they read as zeros afterwards, or keep their bytes where the system cannot take
// them. Never touches a byte outside the range. For a buffer whose front is done
// with while the rest is still in use.
WQUTIL_API void wq_discard_memory(void *p, size_t size);
// t in the local time zone as ISO 8601 with its UTC offset: "2024-05-01T12:34:56+02:00".
WQUTIL_API std::string wq_local_time_iso8601(int64_t t);

#endif
