// What the tool says and what the library may say beside it. The library writes
// a level-0 trace line for every failure it meets, also for ones the tool
// expects and words for the user itself; on a terminal those lines would stand
// beside the tool's own message, so they stay off unless asked for.
#include <stdlib.h>

#include "support/util/wq_trace.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

bool g_quiet = false;
bool g_trace_asked_by_environment = false;
int g_verbose = 0;

bool set_in_environment(const char *name) {
    const char *v = getenv(name);
    return v && *v;
}

} // namespace

void init_output_choices() {
    g_trace_asked_by_environment = set_in_environment("WQCACHE_TRACE_LEVEL") || set_in_environment("WQCACHE_TRACE_FILE");
    // The level-0 lines are kept in every case: the tool's messages say their reason.
    capture_library_lines(g_trace_asked_by_environment, 0);
}

void set_output_choices(bool quiet, int verbose) {
    g_quiet = g_quiet || quiet;
    if (verbose <= g_verbose) return;
    g_verbose = verbose;
    const int level = verbose - 1;
    if (level > wq_trace_level()) wq_set_trace_level(level);
    capture_library_lines(true, verbose);
}

bool quiet() { return g_quiet; }

std::vector<std::string> output_choice_args() {
    std::vector<std::string> args;
    if (g_quiet) args.push_back("-q");
    for (int i = 0; i < g_verbose; ++i) args.push_back("-v");
    return args;
}

} // namespace wqtool
