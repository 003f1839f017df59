// A second process on the shared pending segment. It attaches (cache root from
// WQCACHE_DIR), runs its arguments as commands in order, each list operation
// under the index mutex, and detaches.
//
//   created | opened    the setup created the segment / attached to an existing one
//   add:TAG remove:TAG  list operations on the descriptor made from TAG
//   found:TAG absent:TAG  find answers true / false
//   count:N             the list's count is N
//   reap:N              reap_dead_owners takes off N slots
//   count_hit           adds one to the shared hit counter
//   append_pos:N        the shared index_info's append_pos is N
//   set_append_pos:N    sets it
//   signal:PATH         creates the file PATH
//   wait:PATH           waits (60 s at most) until PATH exists
//   hold                sleeps until killed (120 s at most, then fails)
//   end                 ends at once with 0, still attached, without a teardown
//   hold_locked:PATH    takes the index mutex, creates PATH and sleeps holding it
//                       until killed (120 s at most, then fails)
//
// Exit code: 0 when every command held, 2 when the setup failed, 10 + k when
// the k-th argument failed.
#include <stdio.h>
#include <stdlib.h>
#include <cstdlib>
#include <string.h>
#include <string>

#include "support/test_support.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/wqcache/wq_module.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

namespace {

bool g_saw_create = false;
bool g_saw_open = false;

void on_trace(int, const char *text, void *) {
    if (strstr(text, "wqcache: create shared data...")) g_saw_create = true;
    if (strstr(text, "wqcache: open shared data...")) g_saw_open = true;
}

WQCacheDesc desc_of(const std::string &tag) {
    WQCacheDesc d;
    for (size_t i = 0; i < sizeof(d.file_id); ++i) d.file_id[i] = (unsigned char)tag[i % tag.size()];
    return d;
}

bool run(WQSharedPendingList &list, const std::string &cmd) {
    size_t colon = cmd.find(':');
    std::string verb = cmd.substr(0, colon);
    std::string arg = colon == std::string::npos ? std::string() : cmd.substr(colon + 1);

    if (verb == "created") return g_saw_create && !g_saw_open;
    if (verb == "opened") return g_saw_open && !g_saw_create;
    if (verb == "end") std::_Exit(0);
    if (verb == "count_hit") {
        wq_shared_count(wq_counter_hits);
        return true;
    }
    if (verb == "signal") {
        FILE *f = fopen(arg.c_str(), "wb");
        if (!f) return false;
        fclose(f);
        return true;
    }
    if (verb == "wait") return wqtest::wait_for_file(arg);
    if (verb == "hold") {
        wq_sleep_ms(120000);
        return false;
    }

    if (verb == "hold_locked") {
        WQ_Mutex_Hold lock(g_index_mutex);
        FILE *f = fopen(arg.c_str(), "wb");
        if (!f) return false;
        fclose(f);
        wq_sleep_ms(120000);
        return false;
    }

    if (arg.empty()) return false;
    WQ_Mutex_Hold lock(g_index_mutex);
    WQCacheDesc d = desc_of(arg);
    if (verb == "add") {
        if (list.is_full()) return false;
        list.add(&d);
        return true;
    }
    if (verb == "remove") {
        list.remove(d.file_id);
        return true;
    }
    if (verb == "found") return list.find(&d);
    if (verb == "absent") return !list.find(&d);
    if (verb == "reap") return list.reap_dead_owners() == strtoul(arg.c_str(), nullptr, 10);
    if (verb == "count") return s_shared_room->header.count == strtoul(arg.c_str(), nullptr, 10);
    if (verb == "append_pos") return s_shared_room->info.append_pos == strtoul(arg.c_str(), nullptr, 10);
    if (verb == "set_append_pos") {
        s_shared_room->info.append_pos = (uint32_t)strtoul(arg.c_str(), nullptr, 10);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    wq_set_trace_level(2);
    wq_set_trace_hook(on_trace, nullptr);
    if (initialize_shared_data(g_index_mutex) != 0 || !s_shared_room) return 2;
    int result = 0;
    {
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        for (int k = 1; k < argc; ++k) {
            if (!run(list, argv[k])) {
                fprintf(stderr, "shared_peer: command %d failed: %s\n", k, argv[k]);
                result = 10 + k;
                break;
            }
        }
    }
    uninitialize_shared_data(g_index_mutex);
    return result;
}
