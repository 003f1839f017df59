// Points where a test makes a race happen: a program linked with the cache's
// archive may set a hook that runs there (a handshake with another process).
// Null in every other program; no export reaches it.
#ifndef WQ_INDEX_TEST_HOOKS_H
#define WQ_INDEX_TEST_HOOKS_H

enum wq_hit_point {
    wq_hit_checked = 1,   // a hit found the table in step, before its data file is opened
    wq_hit_opened = 2     // a hit opened its data file, before it looks at the shared state again
};

extern void (*wq_hit_test_hook)(int point);

// True: this process runs no slice of an eviction's deletions, so that they wait
// for another process (a test keeps them waiting at a known point).
extern bool (*wq_deletions_held_hook)();

#endif
