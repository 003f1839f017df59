// Argument parsing and usage messages of the subcommands.
#include <stdio.h>
#include <string.h>

#include "wqcache_tool.h"

namespace wqtool {

namespace {

// Accepted by each command in addition to its own options, since find_option looks here first. The
// flag says whether a value follows; of these only '--root' takes one.
const Option_Def common_options[] = {
    {"--root", true},
    {"--help", false},
    {"-q", false},
    {"--quiet", false},
    {"-v", false},
    {"--verbose", false},
};

// A common option wins over one of the same name in defs. The result may point into defs and is
// good only while that vector lives unchanged; nullptr means unknown.
const Option_Def *find_option(const std::vector<Option_Def> &defs, const std::string &name) {
    for (const Option_Def &o : common_options)
        if (name == o.name) return &o;
    for (const Option_Def &o : defs)
        if (name == o.name) return &o;
    return nullptr;
}

} // namespace

// Accepts a dash followed by nothing but q and v: '-qvv' sets quiet and adds 2 to verbose. The
// whole word is checked first, so a refused one leaves both untouched. A lone '-' is refused.
bool Args::output_bundle(const std::string &arg, bool *quiet, int *verbose) {
    if (arg.size() < 2 || arg[0] != '-' || arg.find_first_not_of("qv", 1) != std::string::npos) return false;
    for (size_t i = 1; i < arg.size(); ++i) {
        if (arg[i] == 'q')
            *quiet = true;
        else
            ++*verbose;
    }
    return true;
}

// Sorts the words from index first on into plain arguments, output choices and options with their
// values. On false, error holds the message for the user. min_plain must not exceed the number of
// plain_names, which name the missing argument.
bool Args::parse(int argc, char **argv, int first, const std::vector<Option_Def> &defs,
                 const std::vector<std::string> &plain_names, size_t min_plain, bool more_plain) {
    bool options_done = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // Only the first '--' is dropped; after it each word is plain, even a second '--' or a key
        // that begins with a dash.
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        // An empty word and a lone '-' count as plain arguments.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            plain.push_back(arg);
            continue;
        }
        // Output choices, which may come before the command too and so twice.
        if (output_bundle(arg, &quiet, &verbose)) continue;
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        // Split at the first '=', so '--root=a=b' has the value 'a=b'. Words with a single dash
        // are not split.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        const Option_Def *def = find_option(defs, name);
        if (!def) {
            error = "unknown option '" + name + "'";
            return false;
        }
        // Ends the parse before the count of arguments is checked, so help can be had without the
        // required ones. An error in an earlier word still comes first.
        if (name == "--help") {
            help = true;
            return true;
        }
        // With '=' attached, this and '--verbose' go on to the 'takes no value' error below.
        if (!inline_value && name == "--quiet") {
            quiet = true;
            continue;
        }
        if (!inline_value && name == "--verbose") {
            ++verbose;
            continue;
        }
        if (def->takes_value && !inline_value) {
            if (i + 1 >= argc) {
                error = "option '" + name + "' needs a value";
                return false;
            }
            // The next word is the value even if it begins with a dash; the increment keeps the
            // loop from reading it again.
            value = argv[++i];
        } else if (!def->takes_value && inline_value) {
            error = "option '" + name + "' takes no value";
            return false;
        }
        if (name == "--root" && value.empty()) {
            error = "option '--root' needs a directory";
            return false;
        }
        // This also catches a '--root' in front of the command together with one behind it, as
        // both arrive in the same argv.
        if (has(name)) {
            error = "option '" + name + "' given twice";
            return false;
        }
        m_options.emplace_back(name, value);
    }
    if (plain.size() < min_plain) {
        error = "missing " + plain_names[plain.size()];
        return false;
    }
    if (plain.size() > plain_names.size() && !more_plain) {
        // Names the first surplus word: with two plain_names and three arguments, that is
        // plain[2].
        error = "unexpected argument '" + plain[plain_names.size()] + "'";
        return false;
    }
    return true;
}

bool Args::has(const std::string &name) const {
    for (const auto &o : m_options)
        if (o.first == name) return true;
    return false;
}

// Empty both for an option not given and for one given an empty value; has() tells them apart.
std::string Args::value(const std::string &name) const {
    for (const auto &o : m_options)
        if (o.first == name) return o.second;
    return std::string();
}

// Turns the plain arguments into file ids, in their order and with duplicates kept. Returns -1
// when all are converted, otherwise the exit code, with the message already printed.
int wanted_objects(const char *command, const Args &args, std::vector<Wanted_Object> *out) {
    for (const std::string &key : args.plain) {
        Wanted_Object w;
        w.shown = key;
        if (args.has("--id")) {
            if (!parse_hex_id(key, w.file_id)) return usage_error(command, "'" + key + "' is not a 64-digit hexadecimal id");
        } else {
            WQCacheDesc desc;
            if (key.empty()) return usage_error(command, "KEY must not be empty");
            if (!desc_of_key(key, &desc)) {
                complain(command, "cannot make the descriptor of the key");
                return exit_failure;
            }
            memcpy(w.file_id, desc.file_id, sizeof(w.file_id));
        }
        out->push_back(w);
    }
    return -1;
}

// The index of the first match, or wanted.size() for none, so a caller must compare before
// indexing. The 32 bytes are the 64 hexadecimal digits of an id.
size_t find_wanted(const std::vector<Wanted_Object> &wanted, const unsigned char *file_id) {
    for (size_t i = 0; i < wanted.size(); ++i)
        if (memcmp(wanted[i].file_id, file_id, 32) == 0) return i;
    return wanted.size();
}

void complain(const char *command, const std::string &message) {
    fprintf(stderr, "wqcache %s: %s\n", command, message.c_str());
}

// Also goes to standard error, which keeps standard output for data. Quiet silences these messages
// but not complain.
void inform(const char *command, const std::string &message) {
    if (!quiet()) complain(command, message);
}

int usage_error(const char *command, const std::string &message) {
    complain(command, message);
    fprintf(stderr, "Try 'wqcache %s --help'.\n", command);
    return exit_failure;
}

void print_help(const Command &c) { fputs(c.help, stdout); }

// Returns -1 when the command should go on, otherwise the exit code to return at once. The output
// choices take effect only after a parse that succeeded.
int parse_or_exit(const char *command, Args &args, int argc, char **argv, int first,
                  const std::vector<Option_Def> &defs, const std::vector<std::string> &plain_names,
                  size_t min_plain, bool more_plain) {
    if (!args.parse(argc, argv, first, defs, plain_names, min_plain, more_plain))
        return usage_error(command, args.error);
    set_output_choices(args.quiet, args.verbose);
    if (args.help) {
        for (const Command &c : commands()) {
            if (strcmp(c.name, command) == 0) {
                print_help(c);
                return exit_done;
            }
        }
    }
    return -1;
}

} // namespace wqtool
