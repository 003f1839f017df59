/*
 * Gives the layout header this build expects and names the first group of fields in which a room's
 * header departs from it.
 */
#include "v120/cache/cache2/shared/wq_shared_layout.h"

const char wq_shared_state_file_name[] = "wqcache.shm";
const char16_t wq_shared_state_file_name16[] = u"wqcache.shm";

wq_shared_layout_header wq_shared_layout_expected() {
    wq_shared_layout_header h{};
    h.magic = wq_shared_magic;
    h.layout_version = wq_shared_layout_version;
    h.room_size = (uint32_t)sizeof(wq_shared_room);
    h.slot_bytes = cache_shared_size;
    h.owner_places = wq_shared_owner_places;
    return h;
}

const char *wq_shared_layout_mismatch(const wq_shared_room *room) {
    const wq_shared_layout_header want = wq_shared_layout_expected();
    const wq_shared_layout_header &got = room->layout;
    // A newly made room is all zero, so it stops here with "magic"; join tells it from an
    // overwritten one by its magic being 0.
    if (got.magic != want.magic) return "magic";
    if (got.layout_version != want.layout_version) return "layout version";
    if (got.room_size != want.room_size || got.slot_bytes != want.slot_bytes || got.owner_places != want.owner_places)
        return "sizes";
    return "";
}
