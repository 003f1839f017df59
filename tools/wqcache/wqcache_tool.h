// The wqcache command-line tool: what its subcommands share.
#ifndef WQCACHE_TOOL_H
#define WQCACHE_TOOL_H

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "orb_conf_wqcache.h"
#include "support/util/wq_mutex.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"

struct WQ_FILE;

namespace wqtool {

// Exit codes of every subcommand.
enum {
    exit_done = 0,      // done
    exit_problem = 1,   // not found, or problems found
    exit_failure = 2    // bad usage or failure
};

// ---- arguments ----------------------------------------------------------------

struct Option_Def {
    const char *name;       // "--sort", "-o"
    bool takes_value;
};

// The arguments of one subcommand. "--root DIR", "--help", "-q" and "-v" are
// always known, and "-q" and "-v" may be bundled ("-vvv", "-qv");
// "--name=value" is the same as "--name value"; "--" ends the options; "-" alone
// is a plain argument (standard input).
class Args {
public:
    // `plain_names` names the plain arguments that may follow, the first
    // `min_plain` of them required; with `more_plain` the last of them may be
    // repeated. False with `error` set on an unknown option, a missing value, an
    // option given twice, or too few or too many plain arguments.
    bool parse(int argc, char **argv, int first, const std::vector<Option_Def> &defs,
               const std::vector<std::string> &plain_names, size_t min_plain, bool more_plain = false);
    // Counts a bundle of output choices ("-vvv", "-qv"); false, changing
    // nothing, when `arg` is not one.
    static bool output_bundle(const std::string &arg, bool *quiet, int *verbose);
    bool has(const std::string &name) const;
    std::string value(const std::string &name) const;  // empty when absent

    std::vector<std::string> plain;
    std::string error;
    bool help = false;       // --help seen: the rest of the line is not checked
    bool quiet = false;      // -q, --quiet
    int verbose = 0;         // how many -v, --verbose

private:
    std::vector<std::pair<std::string, std::string>> m_options;
};

// One subcommand: `run` gets argv with argv[first] the first argument after the
// subcommand's name.
struct Command {
    const char *name;
    const char *summary;      // one line for the overview
    const char *help;         // the whole --help text
    int (*run)(const char *name, int argc, char **argv, int first);
    bool hidden;
};

const std::vector<Command> &commands();

// "wqcache NAME: message" and the hint to --help on standard error; exit_failure.
int usage_error(const char *command, const std::string &message);
// "wqcache NAME: message" on standard error.
void complain(const char *command, const std::string &message);
// The same for a message that only informs: nothing under -q.
void inform(const char *command, const std::string &message);

// ---- what the tool says, and what the library may say ----------------------------

// Before anything else: the library's trace lines stay off unless the
// environment asks for them (WQCACHE_TRACE_LEVEL or WQCACHE_TRACE_FILE).
void init_output_choices();
// -q: informational messages and progress off. -v: the library's trace lines on,
// each further -v one level more.
void set_output_choices(bool quiet, int verbose);
bool quiet();
// The library's level-0 lines go to the tool, which keeps them for its messages
// and, with `forward`, hands every line on to the trace output as well.
void capture_library_lines(bool forward, int verbose);
// Before an operation whose failure the tool words: the lines of earlier ones go.
void forget_library_reasons();
// The cause that the library's level-0 lines name, in plain words (with a path
// under `root` where one names it); empty when they name none.
std::string library_reason(const std::u16string &root);
// The message with the hint that -v shows the library's own lines, unless given.
std::string with_hint(const std::string &msg);
// "what: reason", with the hint that -v shows more unless it was given.
std::string with_reason(const std::string &what, const std::u16string &root);
// complain(command, with_reason(...)); exit_failure.
int fail_with_reason(const char *command, const std::string &what, const std::u16string &root);
// Arguments that hand this process's choices on to a process it starts.
std::vector<std::string> output_choice_args();
void print_help(const Command &c);
// Parses, answers --help, reports usage errors; -1 to go on, else the exit code.
int parse_or_exit(const char *command, Args &args, int argc, char **argv, int first,
                  const std::vector<Option_Def> &defs, const std::vector<std::string> &plain_names,
                  size_t min_plain, bool more_plain = false);

// ---- the cache root -------------------------------------------------------------

// Applies --root (wqcfg_set_cache_dir) and answers the root the library will use,
// in its canonical form. When `must_exist` and the root (from --root or the
// setting) names no directory, says so (exit_problem): a command that only looks
// never creates a root. -1 to go on, else the exit code after a message on
// standard error.
int select_root(const char *command, const Args &args, bool must_exist, std::u16string *root);

// Whether the root holds an index file: a cache that never stored anything has
// nothing to read, and opening the module would make its index.
bool has_index_file(const std::u16string &root);

// wqcache_init and wqcache_cleanup around one subcommand's use of the exports.
class Cache_Session {
public:
    Cache_Session() = default;
    ~Cache_Session();
    Cache_Session(const Cache_Session &) = delete;
    Cache_Session &operator=(const Cache_Session &) = delete;
    // False, after a message, when the module could not be initialised.
    bool open(const char *command, const std::u16string &root);
    // wqcache_cleanup now rather than at the end of the scope.
    void close();

private:
    bool m_open = false;
};

// This process attached to the shared segment without an index of its own, for
// subcommands that only look: no index file is loaded (a load may empty a cache
// of another version), and the shared state stays as other processes left it.
// The command only looks: it makes neither the root nor its state file, and
// reads a root it may not write (or one without a state file) on its own.
void look_only();

class Shared_View {
public:
    Shared_View();
    ~Shared_View();
    Shared_View(const Shared_View &) = delete;
    Shared_View &operator=(const Shared_View &) = delete;

    // The segment's slots are mapped (else nothing is known about writers).
    bool mapped() const;
    // Hits, misses, writes and evictions of all processes of the root since its
    // first process made the segment; false (all zero) when unmapped.
    bool counters(uint64_t out[4]) const;
    // Why opens of known objects took the locked way: (reason, count) in a
    // fixed order; false (all zero) when unmapped.
    bool hit_misses(std::vector<std::pair<std::string, uint64_t>> *out) const;
    // Sets every count to zero. REQUIRES: index_mutex() held.
    void reset_counters();
    // REQUIRES: index_mutex() held.
    bool is_pending(const unsigned char *file_id);
    // Objects whose writer is alive. REQUIRES: index_mutex() held.
    uint32_t writing_now();
    // The shared index state; all zero when no process has loaded the index.
    // REQUIRES: index_mutex() held.
    index_info shared_info() const;
    // The same for a process whose module is open. REQUIRES: index_mutex() held.
    static index_info shared_info_now();
    bool index_operation_interrupted() const;

private:
    bool m_attached = false;
};

// ---- the index file and shared state, through the library's read-only observers

// The index mutex of the module (the library's "wqcacheindexmutex").
WQ_Mutex &index_mutex();

struct Index_Snapshot {
    bool present = false;           // the file exists
    int read_errno = 0;             // non-zero: it exists but could not be read
    uint64_t file_size = 0;
    bool header_whole = false;      // at least the 8 header bytes
    uint32_t replace_idx = 0;
    uint8_t minor_version = 0;
    uint8_t main_version = 0;
    uint16_t generation = 0;
    uint32_t tail_bytes = 0;        // bytes of a cut-off last record
    std::vector<index_record> records;  // record i lies at record_position(i)

    bool version_ok() const {
        return header_whole && main_version * 256u + minor_version == (unsigned)index_format_version;
    }
};

uint64_t record_position(size_t i);

// REQUIRES: index_mutex() held (the file is rewritten in place by other processes).
void read_index_snapshot(const std::u16string &root, Index_Snapshot *out);

std::u16string index_file_path(const std::u16string &root);
// root/h/hl/<64 hex digits>.dat, as the library names an object's data file.
std::u16string data_file_path(const std::u16string &root, const unsigned char *file_id);

// ---- objects named on the command line -------------------------------------------

struct Wanted_Object {
    std::string shown;          // the key, or the id with --id
    unsigned char file_id[32];
};
// The plain arguments as keys, or with --id as 64-digit ids. -1 to go on, else
// the exit code after a message.
int wanted_objects(const char *command, const Args &args, std::vector<Wanted_Object> *out);
// The first of `wanted` with this id; wanted.size() when none.
size_t find_wanted(const std::vector<Wanted_Object> &wanted, const unsigned char *file_id);

// ---- small helpers --------------------------------------------------------------

std::string hex_id(const unsigned char *file_id);           // 64 lower-case digits
bool parse_hex_id(const std::string &text, unsigned char *file_id);
bool desc_of_key(const std::string &key, WQCacheDesc *desc);
std::string utf8(const std::u16string &s);
std::u16string utf16(const std::string &s);
std::string human_size(uint64_t bytes);                     // "1.5 MiB"
// "1 byte", "2 bytes": the count and the word that goes with it.
std::string counted(uint64_t n, const char *one, const char *many);
std::string json_string(const std::string &s);              // quoted and escaped
// Seconds as a decimal number (0 to 1e6); false when `text` is not one.
bool parse_seconds(const std::string &text, double *seconds);
bool parse_count(const std::string &text, unsigned min, unsigned max, unsigned *value);

// Largest object the cache can hold: sizes are 32-bit.
const uint64_t max_object_size = 0xFFFFFFFFull;
// The most the eviction limit is, whatever the free space.
const uint64_t max_cache_limit = 0x40000000ull;

// The eviction limit as the library computes it when it loads the index: half
// the free space of the volume of `dir`, at most 1 GiB, lowered by
// WQCACHE_MAX_BYTES; 0 when the free space cannot be had.
uint64_t computed_limit(const std::u16string &dir);
// Why the limit is what it is, in words: "half the volume's free space, at most
// 1 GiB", or the setting that lowered it.
std::string limit_words(uint64_t limit);

// The whole input of put, in memory once: a file mapped (its pages are the
// file's), standard input or a file that cannot be mapped read into one buffer,
// up to a limit and refused past it.
class Input {
public:
    Input() = default;
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    // A file, or standard input for "-", of at most `most` bytes (at most
    // max_object_size). 0 when loaded; 1 when it holds more (a stream is read
    // no further than one byte past `most`, and size() is what was read, a
    // file's size() its size); -1 after a message: it cannot be read, or it
    // holds 4 GiB or more.
    int load(const char *command, const std::string &path, uint64_t most);
    const unsigned char *data() const { return m_map ? m_map : m_buffer; }
    uint64_t size() const { return m_size; }
    // Read no further than one byte past the limit: size() is not the whole.
    bool cut() const { return m_cut; }
    const std::string &what() const { return m_what; }   // "standard input" or the path

private:
    int read_stream(const char *command, const std::string &what, ::WQ_FILE *f, uint64_t size_hint, uint64_t most);
    bool grow(size_t want, size_t most);

    const unsigned char *m_map = nullptr;
    uint64_t m_map_size = 0;
    unsigned char *m_buffer = nullptr;   // malloc'd
    size_t m_capacity = 0;
    uint64_t m_size = 0;
    bool m_cut = false;
    std::string m_what;
};
// Writes bytes to a file (created with the user's umask, or truncated) or, for
// an empty path or "-", to standard output. False after a message.
bool write_output(const char *command, const std::string &path, const unsigned char *data, size_t size);
// write_output said already that standard output cannot be written: one line
// per failure.
bool standard_output_failure_told();

// Polls wqcache_query_status every few milliseconds until it answers 1 or
// `seconds` pass. Fills *head on 1; answers the last status.
int wait_until_ready(void *handle, double seconds, cache_head *head);
// Watches `handle`, an open of `desc` that answered Cache_W_Pending, for up to
// `seconds` (0: one look), polling every few milliseconds. Each poll asks the
// status and, while that is pending, opens `desc` for writing again: a writer
// that ended without a record (released unwritten, or died) is noticed within
// one poll. Answers
//   Cache_R_Ready    written: *head filled;
//   Cache_W_Ready    nobody writes it, and this process now does: *writer is the
//                    write's handle (listed as this process's), one reference more
//                    than `handle`; the last release of the two without a write
//                    gives the object back to the others;
//   Cache_W_Pending  its writer is still at work;
//   -1               the status could not be asked.
// REQUIRES: an initialised module.
int watch_writer(void *handle, const WQCacheDesc *desc, double seconds, cache_head *head, void **writer);
// The refusal of a command that cannot take the index mutex: a message (the mutex's
// own line says why) and exit_failure. Nothing is read or changed without it.
int refuse_without_mutex(const char *command);

// Subcommands.
int cmd_put(const char *name, int argc, char **argv, int first);
int cmd_get(const char *name, int argc, char **argv, int first);
int cmd_ls(const char *name, int argc, char **argv, int first);
int cmd_stat(const char *name, int argc, char **argv, int first);
int cmd_verify(const char *name, int argc, char **argv, int first);
int cmd_clear(const char *name, int argc, char **argv, int first);
int cmd_id(const char *name, int argc, char **argv, int first);
int cmd_rm(const char *name, int argc, char **argv, int first);
int cmd_demo(const char *name, int argc, char **argv, int first);
int cmd_demo_worker(const char *name, int argc, char **argv, int first);

extern const char *const put_help;
extern const char *const get_help;
extern const char *const ls_help;
extern const char *const stat_help;
extern const char *const verify_help;
extern const char *const clear_help;
extern const char *const id_help;
extern const char *const rm_help;
extern const char *const demo_help;
extern const char *const demo_worker_help;

} // namespace wqtool

#endif
