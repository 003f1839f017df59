// Setup and teardown of this process's attachment to the shared segment, and the
// module state that points at it.
#ifndef WQ_SHARED_DATA_H
#define WQ_SHARED_DATA_H

#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"
#include "v120/cache/cache2/shared/wq_shared_owners.h"
#include "v120/cache/cache2/shared/wq_shared_pending_list.h"

// Module state of this process: all set while attached, all null (no place)
// while not. The process never runs on a room of its own.
extern void *s_basic_cache_shared_data;
extern WQ_Shared_Segment *s_cache_shared_handle;
extern wq_shared_room *s_shared_room;
extern WQSharedAttachment s_shared_attachment;

// Attaches under `index_mutex` (taken here): makes the segment when no other
// process is attached, else checks that the one found is whole and of this
// layout, and claims a place in its owner table. -1 with a level-0 line saying
// why when the mutex cannot be had, the segment cannot be made, reserved or
// mapped, is of another layout or too short, or has no place left; nothing of
// it stays attached then, and what this call made is removed.
// An attachment inherited through a fork is let go of first (see below).
// REQUIRES: the index mutex not held by the caller.
// The state is that of cache root `root` (null: the root configured now), bound
// to the index mutex for the process's attachment: on POSIX the file
// wq_shared_state_file_name in the root, which stays there after the last
// process detaches and is set up fresh by the next one that finds itself alone.
int initialize_shared_data(WQ_Mutex &index_mutex, const char16_t *root = nullptr);
// Gives up the place and detaches; the last process out removes the segment.
// Without the mutex it detaches all the same but leaves the segment for the next
// setup to make anew. In a child of a fork, an attachment inherited from the
// parent is only let go of (no lock call, the parent's owner place and the name
// left as they are). REQUIRES: the index mutex not held by the caller.
void uninitialize_shared_data(WQ_Mutex &index_mutex);
// This process's own note of the descriptors it listed in the pending list (as
// their writer), so that it can list them again in a state made anew after the
// one it held was found damaged. REQUIRES: the index mutex held.
void wq_shared_note_listed(const WQCacheDesc *desc);
void wq_shared_note_unlisted(const unsigned char *file_id);
// This process's claims of the objects it writes (wq_claims_*): kept beside
// the pending list, they outlive a shared state taken away or damaged. Null
// while not set up.
WQ_Claims *wq_shared_claims();
// True when this process lists the object as its writer now.
// REQUIRES: the index mutex held.
bool wq_shared_own_listed(const unsigned char *file_id);
// Writes of this process found listed for another process when it listed them
// again (each also said at level 0). For tests.
uint64_t wq_shared_claims_lost();
// Makes every lock of `index_mutex` without a set-up module (tools, tests) meet
// the same shared state file of the root configured then. True.
bool wq_shared_set_default_state(WQ_Mutex &index_mutex);
// After every lock of the index mutex, before anything uses the state: when
// this process arrived at another state since it last took its place (one made
// anew, or another file under the name), sets a state made now up, takes a
// place in it and lists this process's writes in flight again. 0; 1 when the
// state was found overwritten and retired (the caller unlocks and locks again,
// once); or -1 with a level-0 line (no owner place left): the caller unlocks
// and fails closed.
// Costs one comparison when nothing changed. REQUIRES: the index mutex held.
int wq_shared_join(WQ_Mutex &index_mutex);
// The attachment is a state of this process's own: the root is one it may only
// read (a read-only volume, a directory without write permission), or, for a
// process that only looks (wq_shared_look_only), one that has no state file or
// is not there. Nothing is made in the root then; the index is read without
// the cross-process mutex, as every file of the cache is published whole.
bool wq_shared_private();
// Set before the setup by a process that only looks at the cache (the tool's
// get, ls, stat, verify): it makes neither the root nor the state file.
void wq_shared_look_only(bool look_only);

#endif
