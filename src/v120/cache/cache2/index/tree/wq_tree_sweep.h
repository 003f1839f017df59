// What writers that were killed leave in the tree of data files: temporary
// files ("<data file name>.<pid>.<n>.tmp", wq_cache_entry_io.cpp) whose object no
// live writer claims, and data files that no record names and no live writer
// claims, older than a minute. Swept one leaf directory at a time, by the slices
// that follow an eviction's deletions (wq_index_deletions.cpp). Whether a writer lives is asked of
// the claims kept beside the pending list (wq_claims_*: the system drops them at
// a process's end, so a reused process id never passes for the writer), and of
// this process's own list for the objects it writes itself.
#ifndef WQ_TREE_SWEEP_H
#define WQ_TREE_SWEEP_H

#include <stdint.h>

struct WQTreeSweepResult {
    uint32_t temporaries = 0;  // temporary files removed
    uint32_t orphans = 0;      // data files without a record removed
};

// Answers whether the index records the object.
typedef bool (*WQRecordedFn)(const unsigned char *file_id, void *ctx);

// Removes what the head says from the leaf directory root/h/hl numbered `leaf`
// (0..255: h and l its two hex digits). Only names of the cache's own forms are
// looked at; a link is never followed, anything else stays. `recorded` must
// answer for every record of the index file (a table that lags behind would
// count another process's new objects as orphans).
// REQUIRES: the index mutex held (the records and the claims do not change).
WQTreeSweepResult wq_tree_sweep_leaf(const char16_t *root, unsigned leaf, WQRecordedFn recorded, void *ctx);

// For the writer of an object, which claims it itself, that finds a file under
// the object's data file name: true when no other process claims the object,
// so that the file is one a writer left that ended before its record (killed,
// or its record refused). False where the claims cannot be seen.
bool wq_tree_left_by_ended_writer(const unsigned char file_id[32]);

// Seconds a data file without a record stays (a writer between its rename and
// its record, or one whose claim cannot be seen): 60, or WQCACHE_TEST_ORPHAN_AGE_S
// (a testing aid).
int64_t wq_tree_sweep_orphan_age();

#endif
