/*
 * A C program built for Microsoft's ABI (clang --target=*-windows-msvc and
 * lld-link) against the installed orb_conf_wqcache.lib, as an integrator's
 * program links the DLL. It stores one object in the cache that WQCACHE_DIR
 * names, reads it back and cleans up; exit code 0 and "msvc client: ok" when
 * every step answered as the header says.
 *
 * No C runtime: none of Microsoft's libraries are at hand here, so the entry
 * point is its own and the output goes through kernel32 (whose import library
 * the test makes from a list of the three functions).
 */
#include <orb_conf_wqcache.h>

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *bytes, unsigned long length,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static void say(const char *text) {
    unsigned long length = 0, written = 0;
    while (text[length]) ++length;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static int fail(const char *step) {
    say("msvc client: failed at ");
    say(step);
    say("\n");
    return 1;
}

static int run(void) {
    static const char key[] = "msvc-client/greeting";
    static const unsigned char text[] = "stored through orb_conf_wqcache.lib";
    const uint32_t length = (uint32_t)(sizeof(text) - 1);
    WQCacheDesc desc;
    cache_head head;
    unsigned char *data = 0;
    void *handle = 0;
    uint32_t i;

    if (wqcache_init() != 0) return fail("wqcache_init");
    if (wqcache_generate_desc(key, (uint32_t)(sizeof(key) - 1), desc.file_id) != 0) return fail("wqcache_generate_desc");
    if (wqcache_open(&desc, 1, &handle) != Cache_W_Ready) return fail("wqcache_open for writing");
    if (wqcache_write_raw_data(handle, text, length, &head) != 0) return fail("wqcache_write_raw_data");
    if (wqcache_release(handle, 0) != 0) return fail("wqcache_release after writing");
    handle = 0;
    if (wqcache_open(&desc, 0, &handle) != Cache_R_Ready) return fail("wqcache_open for reading");
    if (wqcache_read(handle, &head, &data) != 0 || data == 0) return fail("wqcache_read");
    if (head.compress_data_size != length) return fail("the size read back");
    for (i = 0; i < length; ++i)
        if (data[i] != text[i]) return fail("the bytes read back");
    if (wqcache_release(handle, 0) != 0) return fail("wqcache_release after reading");
    wqcache_cleanup();
    say("msvc client: ok\n");
    return 0;
}

void wq_client_start(void) { ExitProcess((unsigned)run()); }
