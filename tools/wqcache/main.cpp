// wqcache: store, read, list, check and exercise the object cache from a shell.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>
#include <vector>

#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

// Built on the first call and kept for the life of the process. The order here is the order in the
// overview. The last field hides an entry: print_overview and 'help NAME' skip it, while run still
// starts it by name, which lets the demo's worker be a command like the others.
const std::vector<Command> &commands() {
    static const std::vector<Command> table = {
        {"put", "store a file or standard input under a key", put_help, cmd_put, false},
        {"get", "write a cached object to standard output or a file", get_help, cmd_get, false},
        {"ls", "list the objects of the index", ls_help, cmd_ls, false},
        {"stat", "show the cache's size, limit and state", stat_help, cmd_stat, false},
        {"verify", "check the index file and the data files", verify_help, cmd_verify, false},
        {"id", "print the 64-digit id of a key (stores nothing)", id_help, cmd_id, false},
        {"rm", "remove one object", rm_help, cmd_rm, false},
        {"clear", "empty the cache", clear_help, cmd_clear, false},
        {"demo", "several processes share the cache at once", demo_help, cmd_demo, false},
        {"__demo-worker", "one process of the demo", demo_worker_help, cmd_demo_worker, true},
    };
    return table;
}

} // namespace wqtool

namespace {

// Goes to standard output when the user asked for it and to standard error when the command is
// missing, so that a script reading standard output gets no help text as data.
void print_overview(FILE *out) {
    fputs("Usage: wqcache [--root DIR] COMMAND [OPTIONS] [ARGUMENTS]\n"
          "\n"
          "Stores, reads, lists and checks the objects of the orb_conf_wqcache cache.\n"
          "\n"
          "Commands:\n",
          out);
    for (const wqtool::Command &c : wqtool::commands()) {
        // Names are padded to eight columns, and the 'help' line below is spaced by hand to match,
        // as it has no entry in the table. A name longer than eight characters would push its
        // summary out of line.
        if (!c.hidden) fprintf(out, "  %-8s %s\n", c.name, c.summary);
    }
    fputs("  help     show the help of a command: 'wqcache help COMMAND'\n"
          "\n"
          "Options (before or after the command):\n"
          "  --root DIR      the cache root\n"
          "  -q, --quiet     no informational messages or progress; errors still show\n"
          "  -v, --verbose   show the library's trace lines too (again: more of them)\n"
          "  -h, --help      this text\n"
          "  -V, --version   the tool's version\n"
          "\n"
#ifdef _WIN32
          "The cache root is --root DIR, else %WQCACHE_DIR%, else\n"
          "%LOCALAPPDATA%\\orb_conf\\wqcache.\n"
#else
          "The cache root is --root DIR, else $WQCACHE_DIR, else\n"
          "$XDG_CACHE_HOME/orb_conf/wqcache, else ~/.cache/orb_conf/wqcache.\n"
#endif
          "\n"
          "Settings (environment variables):\n"
          "  WQCACHE_DIR              the cache root (at most 181 characters)\n"
          "  WQCACHE_LOCK_TIMEOUT_MS  how long to wait for the cache's lock (default 30000)\n"
          "  WQCACHE_MAX_BYTES        a lower size limit, in bytes, than half the volume's\n"
          "                           free space and 1 GiB (it can only lower it)\n"
          "  WQCACHE_TRACE_LEVEL      the library's trace lines up to this level (0 to 3)\n"
          "  WQCACHE_TRACE_FILE       a file the trace lines are appended to\n"
          "  WQCACHE_TRACE_FILE_LINE  not 0: each trace line names its source line\n"
          "The library's trace lines are off unless -v, WQCACHE_TRACE_LEVEL or\n"
          "WQCACHE_TRACE_FILE asks for them; a failure's message says the library's\n"
          "reason in plain words either way.\n"
          "\n"
          "Exit codes: 0 done; 1 not found, or problems found; 2 bad usage or failure\n"
          "(also: a closed standard stream, output that cannot be written).\n"
          "Run 'wqcache help COMMAND' for the options of a command.\n",
          out);
}

// Tells whether a word in front of the command is an output choice. What output_bundle counts is
// dropped here, because the word is handed on and Args::parse counts it again. The long names need
// their own test: output_bundle refuses them at their second dash.
bool is_output_choice(const char *a) {
    bool quiet = false;
    int verbose = 0;
    return strcmp(a, "--quiet") == 0 || strcmp(a, "--verbose") == 0 || wqtool::Args::output_bundle(a, &quiet, &verbose);
}

// The help of the help: the overview, which says how to ask for a command's.
bool asks_for_help(const char *a) { return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0 || strcmp(a, "help") == 0; }

// Splits the command line into the options in front, the command's name and the rest, then answers
// help and version itself or hands over to the table's function. The result is the exit code;
// exceptions pass through to main.
int run(int argc, char **argv) {
    // Objects go through standard input and output byte for byte.
    wq_binary_stdio();
    wqtool::init_output_choices();
    std::vector<char *> args(argv, argv + argc);
    // Options in front of the command belong to the command.
    std::vector<char *> leading;
    // Word 0 is the program. With an empty argv the loop is skipped as well, and the check after
    // it returns before args[0] is read.
    size_t i = 1;
    while (i < args.size()) {
        const char *a = args[i];
        if (is_output_choice(a)) {
            leading.push_back(args[i]);
            i += 1;
        } else if (strcmp(a, "--root") == 0) {
            // Without this check a final '--root' would read past the end of args. The next word
            // is taken as the value whatever it is: in 'wqcache --root ls' the directory is 'ls'
            // and no command is left.
            if (i + 1 >= args.size()) {
                fprintf(stderr, "wqcache: option '--root' needs a value\nTry 'wqcache --help'.\n");
                return wqtool::exit_failure;
            }
            leading.push_back(args[i]);
            leading.push_back(args[i + 1]);
            i += 2;
        } else if (strncmp(a, "--root=", 7) == 0) {
            // Name and value stay one word. An empty value passes here and is refused by
            // Args::parse, which sees the word again behind the command.
            leading.push_back(args[i]);
            i += 1;
        } else {
            // The first word that is none of these ends the front part. It may be a command, a
            // help or version option, or something unknown; the tests below tell which.
            break;
        }
    }
    if (i >= args.size()) {
        print_overview(stderr);
        return wqtool::exit_failure;
    }
    std::string name = args[i];
    if (name == "--help" || name == "-h") {
        print_overview(stdout);
        return wqtool::exit_done;
    }
    if (name == "--version" || name == "-V") {
        printf("wqcache %s (index format %d.%d)\n", WQCACHE_TOOL_VERSION, (int)index_main_version,
               (int)index_minor_version);
        return wqtool::exit_done;
    }
    // Not in the table, so it is answered before the lookup. Options in front of it have no
    // effect.
    if (name == "help") {
        if (i + 1 >= args.size()) {
            print_overview(stdout);
            return wqtool::exit_done;
        }
        if (asks_for_help(args[i + 1])) {
            print_overview(stdout);
            return wqtool::exit_done;
        }
        for (const wqtool::Command &c : wqtool::commands()) {
            // The std::string makes this a comparison of characters; two plain pointers would be
            // compared by address. A hidden command is reported as unknown here.
            if (!c.hidden && c.name == std::string(args[i + 1])) {
                wqtool::print_help(c);
                return wqtool::exit_done;
            }
        }
        fprintf(stderr, "wqcache: unknown command '%s'\nTry 'wqcache --help'.\n", args[i + 1]);
        return wqtool::exit_failure;
    }
    // Hidden commands are matched too, unlike in the help above.
    for (const wqtool::Command &c : wqtool::commands()) {
        if (name != c.name) continue;
        // argv of the command: program, command, the leading --root, the rest.
        std::vector<char *> cmd_argv;
        // For example 'wqcache -q --root /c get k' becomes 'wqcache get -q --root /c k', so a
        // command parses its options in one place, wherever they were given.
        cmd_argv.push_back(args[0]);
        cmd_argv.push_back(args[i]);
        cmd_argv.insert(cmd_argv.end(), leading.begin(), leading.end());
        cmd_argv.insert(cmd_argv.end(), args.begin() + (long)i + 1, args.end());
        // The null pointer ends the array as it does for main's argv and is not counted, hence
        // size() - 1. The 2 is the index of the first word after program and command.
        cmd_argv.push_back(nullptr);
        return c.run(c.name, (int)cmd_argv.size() - 1, cmd_argv.data(), 2);
    }
    // An empty word is possible here: name[0] of an empty string is the null character, so it is
    // reported as a command.
    fprintf(stderr, "wqcache: unknown %s '%s'\nTry 'wqcache --help'.\n", name[0] == '-' ? "option" : "command",
            name.c_str());
    return wqtool::exit_failure;
}

} // namespace

int main(int argc, char **argv) {
    // First of all: a file opened on a closed standard stream would receive what
    // is meant for that stream (an object's bytes in the shared segment), and
    // output sent to a stream that is not there would be reported as written.
    const int closed = wq_closed_standard_streams();
    // Bit 0 stands for standard input, bit 1 for output and bit 2 for error. With standard error
    // closed there is nowhere to write the message, and the exit code alone reports the failure.
    if (closed != 0) {
        if (!(closed & 4)) {
            static const char *const names[3] = {"input", "output", "error"};
            std::string which;
            // Two rounds are enough, as the test above ruled out standard error. The value 3 gives
            // 'standard input and standard output are closed', the value 1 'standard input is
            // closed'.
            for (int i = 0; i < 2; ++i)
                if (closed & (1 << i)) which += std::string(which.empty() ? "" : " and ") + "standard " + names[i];
            fprintf(stderr, "wqcache: %s %s closed; nothing done (give /dev/null in its place)\n", which.c_str(),
                    closed == 3 ? "are" : "is");
        }
        return wqtool::exit_failure;
    }
    try {
        int rc = run(argc, argv);
        // Whatever a command printed must have arrived: a full disk or a closed
        // pipe under standard output is a failure of the command.
        errno = 0;
        // The flush comes before ferror, so that text still in the buffer is tried too. errno was
        // cleared just before: if an earlier write failed and this flush does not, no stale reason
        // is shown and the message says 'write error'.
        const bool flushed = fflush(stdout) == 0;
        const int err = errno;
        // When the failure has been told already, no second message appears and rc stays as the
        // command returned it.
        if ((!flushed || ferror(stdout)) && !wqtool::standard_output_failure_told()) {
            fprintf(stderr, "wqcache: cannot write standard output: %s\n",
                    err != 0 ? wq_strerror(err) : "write error");
            rc = wqtool::exit_failure;
        }
        return rc;
    } catch (const std::bad_alloc &) {
        // Must stand before the handler for std::exception, its base class, which would otherwise
        // catch it. Both handlers fall through to the failure code below.
        fprintf(stderr, "wqcache: out of memory\n");
    } catch (const std::exception &e) {
        fprintf(stderr, "wqcache: %s\n", e.what());
    }
    return wqtool::exit_failure;
}
