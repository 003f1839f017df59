/*
 * Stores one object in the cache and reads it back.
 *
 *   wqcache_example_c [ROOT]
 *
 * ROOT is the cache root; without it the cache is the one that WQCACHE_DIR
 * names, or the user's default cache.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <orb_conf_wqcache.h>

static void sleep_ms(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
#endif
}

/* The library takes its root from WQCACHE_DIR when it first needs it. */
static int use_root(const char *root) {
#ifdef _WIN32
    return _putenv_s("WQCACHE_DIR", root) == 0;
#else
    return setenv("WQCACHE_DIR", root, 1) == 0;
#endif
}

/* Polls an object that another process is writing; 1 once it is ready. */
static int wait_ready(void *handle) {
    cache_head head;
    int i;
    for (i = 0; i < 500; ++i) {
        if (wqcache_query_status(handle, &head) == Cache_R_Ready) return 1;
        sleep_ms(10);
    }
    return 0;
}

int main(int argc, char **argv) {
    static const char key[] = "examples/c/greeting";
    static const char text[] = "Hello from C, kept by orb_conf_wqcache.";
    const uint32_t text_len = (uint32_t)(sizeof(text) - 1);
    WQCacheDesc desc;
    cache_head head;
    unsigned char *data = NULL;
    void *handle = NULL;
    int status;
    int ok = 0;

    if (argc > 2 || (argc == 2 && (argv[1][0] == '\0' || strcmp(argv[1], "--help") == 0))) {
        fprintf(stderr, "usage: %s [ROOT]\n", argv[0]);
        return 2;
    }
    if (argc == 2 && !use_root(argv[1])) {
        fprintf(stderr, "cannot set WQCACHE_DIR\n");
        return 2;
    }
    if (wqcache_init() != 0) {
        fprintf(stderr, "wqcache_init failed\n");
        return 2;
    }
    if (wqcache_generate_desc(key, (uint32_t)strlen(key), desc.file_id) != 0) {
        fprintf(stderr, "wqcache_generate_desc failed\n");
        wqcache_cleanup();
        return 2;
    }

    /* Open for writing: the first process to come writes; later ones find it. */
    status = wqcache_open(&desc, 1, &handle);
    if (status == Cache_W_Ready) {
        if (wqcache_write_raw_data(handle, (const unsigned char *)text, text_len, &head) == 0)
            printf("stored %u bytes under \"%s\"\n", (unsigned)text_len, key);
        else
            fprintf(stderr, "write failed\n");
    } else if (status == Cache_R_Ready) {
        printf("\"%s\" was cached already\n", key);
    } else if (status == Cache_W_Pending) {
        printf("another process is writing \"%s\"; waiting\n", key);
        if (!wait_ready(handle)) fprintf(stderr, "still not written\n");
    } else {
        fprintf(stderr, "wqcache_open for writing answered %d\n", status);
    }
    if (handle) wqcache_release(handle, 0);

    /* Read it back: the bytes are lent while the handle is held. */
    handle = NULL;
    status = wqcache_open(&desc, 0, &handle);
    if (status == Cache_R_Ready && wqcache_read(handle, &head, &data) == 0 && data &&
        head.compress_data_size == text_len && memcmp(data, text, text_len) == 0) {
        printf("read back: %.*s\n", (int)head.compress_data_size, (const char *)data);
        ok = 1;
    } else {
        fprintf(stderr, "reading \"%s\" back failed (open answered %d)\n", key, status);
    }
    if (handle) wqcache_release(handle, 0);

    wqcache_cleanup();
    return ok ? 0 : 1;
}
