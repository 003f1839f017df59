// A process that forks after wqcache_init (cache root from WQCACHE_DIR). Before the
// fork it stores "kept" (3000 bytes), holds it open for reading and claims
// "claimed" as its writer. The child checks that every call on the inherited
// module answers -1 (null) with a level-0 line and changes nothing; then, after
// wqcache_cleanup and wqcache_init, that it works as a process of its own: the
// parent's claim stands (no second writer), "kept" reads right, and it stores
// "child" (2000 bytes). The parent then finds its handles and claim unchanged and
// stores "claimed" (1000 bytes).
//
// Exit code: 0 when everything held; 11-24 a step of the parent failed, 41-68 a
// step of the child. Windows has no fork: there it ends with 0 at once.
#include <string.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>

#include "api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/util/wq_trace.h"

#ifdef _WIN32
int main() { return 0; }
#else
using wqtest_api::key_bytes;
using wqtest_api::key_desc;

namespace {

int g_refusals = 0;

void hook(int level, const char *text, void *)
{
    if (level == 0 && strstr(text, "child process after fork") != nullptr) ++g_refusals;
}

bool has_bytes(void *h, const std::string &expected)
{
    cache_head head;
    unsigned char *data = nullptr;
    if (wqcache_read(h, &head, &data) != 0 || data == nullptr) return false;
    return head.compress_data_size == expected.size() && memcmp(data, expected.data(), expected.size()) == 0;
}

bool store(void *h, const std::string &key, uint32_t size)
{
    const std::string bytes = key_bytes(key, size);
    cache_head head;
    memset(&head, 0, sizeof(head));
    return wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head) == 0;
}

bool put(const std::string &key, uint32_t size)
{
    WQCacheDesc d = key_desc(key);
    void *h = nullptr;
    if (wqcache_open(&d, 1, &h) != Cache_W_Ready || h == nullptr) return false;
    const bool ok = store(h, key, size);
    return wqcache_release(h, 0) == 0 && ok;
}

// Every call on the inherited module: -1 (null), nothing changed, one line each.
int child_refused(void *kept, void *claimed)
{
    WQCacheDesc kd = key_desc("kept");
    WQCacheDesc cd = key_desc("claimed");
    WQCacheDesc nd = key_desc("new");
    void *h = &kd;
    cache_head head;
    unsigned char *data = nullptr;
    unsigned char buf[4096];
    uint32_t size = sizeof(buf);
    const int before = g_refusals;
    if (wqcache_open(&kd, 0, &h) != -1 || h != nullptr) return 1;
    if (wqcache_open(&cd, 1, &h) != -1 || h != nullptr) return 2;
    if (wqcache_open(&nd, 1, &h) != -1 || h != nullptr) return 3;
    if (wqcache_get_desc(kept) != nullptr) return 4;
    if (wqcache_query_status(kept, &head) != -1) return 5;
    if (wqcache_read(kept, &head, &data) != -1 || data != nullptr) return 6;
    if (wqcache_read_raw_data(kept, buf, &size) != -1) return 7;
    if (wqcache_reference(kept) != -1) return 8;
    if (wqcache_release(kept, 0) != -1) return 9;
    if (store(claimed, "claimed", 1000)) return 10;
    if (wqcache_release(claimed, 0) != -1) return 11;
    if (wqcache_init() != -1) return 12;
    if (wqcache_delete_dir() != -1) return 13;
    if (g_refusals - before < 13) return 14;
    return 0;
}

int child_own()
{
    if (wqcache_cleanup() != 0) return 20;
    if (wqcache_init() != 0) return 21;
    WQCacheDesc cd = key_desc("claimed");
    void *h = nullptr;
    // The parent is the object's writer: this process may only wait for it.
    if (wqcache_open(&cd, 1, &h) != Cache_W_Pending || h == nullptr) return 22;
    if (store(h, "claimed", 1000)) return 23;
    if (wqcache_release(h, 0) != 0) return 24;
    WQCacheDesc kd = key_desc("kept");
    if (wqcache_open(&kd, 0, &h) != Cache_R_Ready || !has_bytes(h, key_bytes("kept", 3000))) return 25;
    if (wqcache_release(h, 0) != 0) return 26;
    if (!put("child", 2000)) return 27;
    if (wqcache_cleanup() != 0) return 28;
    return 0;
}

} // namespace

int main()
{
    wq_set_trace_level(0);
    wq_set_trace_hook(hook, nullptr);
    if (wqcache_init() != 0) return 11;
    if (!put("kept", 3000)) return 12;
    WQCacheDesc kd = key_desc("kept");
    WQCacheDesc cd = key_desc("claimed");
    void *kept = nullptr;
    void *claimed = nullptr;
    if (wqcache_open(&kd, 0, &kept) != Cache_R_Ready || kept == nullptr) return 13;
    if (wqcache_open(&cd, 1, &claimed) != Cache_W_Ready || claimed == nullptr) return 14;

    const pid_t child = fork();
    if (child < 0) return 15;
    if (child == 0) {
        int r = child_refused(kept, claimed);
        if (r == 0) r = child_own();
        _exit(r == 0 ? 0 : 40 + r);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 16;
    if (!WIFEXITED(status)) return 17;
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

    // The parent's handles, claim and refusal-free calls are as before the fork.
    const int refusals = g_refusals;
    if (wqcache_get_desc(kept) == nullptr || !has_bytes(kept, key_bytes("kept", 3000))) return 18;
    if (!store(claimed, "claimed", 1000)) return 19;
    if (wqcache_release(claimed, 0) != 0 || wqcache_release(kept, 0) != 0) return 20;
    WQCacheDesc chd = key_desc("child");
    void *h = nullptr;
    if (wqcache_open(&chd, 0, &h) != Cache_R_Ready || !has_bytes(h, key_bytes("child", 2000))) return 21;
    if (wqcache_release(h, 0) != 0) return 22;
    if (g_refusals != refusals) return 23;
    if (wqcache_cleanup() != 0) return 24;
    return 0;
}
#endif
