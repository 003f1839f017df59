// The names the cache gives its files: the index file, its temporary twin of a
// compaction, and the data file of an object. The library, the tool and the tests
// all build them here.
#ifndef WQ_INDEX_PATHS_H
#define WQ_INDEX_PATHS_H

#include <stdint.h>

enum { wq_path_units = 256 };

// (The shared state's file in the root is named by shared/wq_shared_layout.h.)

// root + sep + "wqcache.idx". Units written, or -1 when it was cut.
int wq_index_file_path(char16_t (&path)[wq_path_units], const char16_t *root);
// root + sep + "wqcache.idx.tmp".
int wq_index_temp_path(char16_t (&path)[wq_path_units], const char16_t *root);

// The objects whose data files an eviction left to be deleted after its hold of
// the index mutex (wq_pending_deletions.h): root + sep + "wqcache.del".
extern const char16_t wq_deletions_file_name16[];   // "wqcache.del"
int wq_deletions_file_path(char16_t (&path)[wq_path_units], const char16_t *root);

// root/h/hl/<64 lower-case hex digits of id>.dat, h and l the two digits of id[0];
// the field is cleared first, so nothing of an older name stays behind the
// terminator. When `dir` is given it receives root/h/hl. Answers the units of the
// file path, or -1 when it was cut (roots above 181 units): then the field holds
// its first 255 units.
int wq_data_file_path(char16_t (&path)[wq_path_units], const char16_t *root, const unsigned char *id,
                      char16_t (*dir)[wq_path_units] = nullptr);

#endif
