// Named shared memory on Windows: two named file mappings backed by the paging
// file, one for the slots and one for the room beside them, in the session's
// local namespace. The system clears a new mapping and removes it when the last
// handle to it closes, also the handle of a process that was killed, so nothing
// an earlier user left survives once all have gone; its pages are committed from
// the paging file when it is made, so a touch of them never faults. Attach and
// detach run under the index mutex, which orders them across processes.
//
// An owner mark is the process itself: its id and its creation time. It counts
// as held while a process of that id and that creation time has not exited, so
// neither a process object kept open by a handle nor a reused id keeps it.
#include <windows.h>

#include <errno.h>

#include <new>
#include <string>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

struct WQ_Shared_Segment {
    HANDLE slots_map = nullptr;
    HANDLE room_map = nullptr;
    void *slots = nullptr;
    void *room = nullptr;
};

namespace {

// Creates or opens the mapping `name` of `bytes`; *existed tells which.
HANDLE open_mapping(const std::string &name, size_t bytes, bool *existed) {
    uint64_t size = bytes;
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, (DWORD)(size >> 32),
                                  (DWORD)(size & 0xFFFFFFFFu), wqutil::win_wide(name).c_str());
    *existed = h && GetLastError() == ERROR_ALREADY_EXISTS;
    return h;
}

void *map_whole(HANDLE h, size_t bytes) {
    if (!h) return nullptr;
    void *p = MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    if (!p) return nullptr;
    // A mapping made earlier by someone else may be smaller than asked for.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(p, &info, sizeof(info)) == 0 || info.RegionSize < bytes) {
        UnmapViewOfFile(p);
        return nullptr;
    }
    return p;
}

} // namespace

WQ_Shared_Segment *wq_shared_attach(const char *name, size_t slot_bytes, size_t room_bytes, bool *created,
                                    void **slots, void **room) {
    if (created) *created = false;
    if (slots) *slots = nullptr;
    if (room) *room = nullptr;
    if (slot_bytes == 0) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        WQ_Shared_Segment *seg = new (std::nothrow) WQ_Shared_Segment();
        if (!seg) {
            errno = ENOMEM;
            return nullptr;
        }
        std::string base = wqutil::win_object_name(name, wqutil::objects_root());
        bool slots_existed = false;
        seg->slots_map = open_mapping(base, slot_bytes, &slots_existed);
        if (!seg->slots_map) {
            DWORD err = GetLastError();
            delete seg;
            wqutil::win_set_errno(err);
            return nullptr;
        }
        if (created) *created = !slots_existed;

        bool room_existed = false;
        if (room_bytes) seg->room_map = open_mapping(base + ".room", room_bytes, &room_existed);
        seg->slots = map_whole(seg->slots_map, slot_bytes);
        if (room_bytes) seg->room = map_whole(seg->room_map, room_bytes);
        // Both regions or neither: the caller needs the room to use the slots.
        if (!seg->slots || (room_bytes && !seg->room)) {
            if (seg->slots) UnmapViewOfFile(seg->slots);
            if (seg->room) UnmapViewOfFile(seg->room);
            seg->slots = seg->room = nullptr;
        }
        if (slots) *slots = seg->slots;
        if (room) *room = seg->room;
        return seg;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

void wq_shared_detach(WQ_Shared_Segment *seg, bool may_remove) {
    (void)may_remove;  // the system removes the mappings with their last handle
    if (!seg) return;
    int saved = errno;
    DWORD saved_error = GetLastError();
    if (seg->slots) UnmapViewOfFile(seg->slots);
    if (seg->room) UnmapViewOfFile(seg->room);
    if (seg->slots_map) CloseHandle(seg->slots_map);
    if (seg->room_map) CloseHandle(seg->room_map);
    delete seg;
    SetLastError(saved_error);
    errno = saved;
}

namespace {

uint64_t creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

bool process_with_start_alive(uint32_t pid, uint64_t start) {
    if (pid == 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, (DWORD)pid);
    if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;  // something by that id is there
    bool alive = WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
    if (alive && start != 0) {
        uint64_t t = creation_time(h);
        alive = t == 0 || t == start;  // another start time: the id was reused
    }
    CloseHandle(h);
    return alive;
}

} // namespace

bool wq_shared_take_mark(WQ_Shared_Segment *seg, uint32_t k, const wq_shared_mark *recorded,
                         wq_shared_mark *mine) {
    if (!seg || !mine || k >= wq_shared_mark_limit) return false;
    DWORD saved_error = GetLastError();
    bool held = recorded && process_with_start_alive(recorded->pid, recorded->start);
    if (!held) {
        mine->pid = (uint32_t)GetCurrentProcessId();
        mine->reserved = 0;
        mine->start = creation_time(GetCurrentProcess());
    }
    SetLastError(saved_error);
    return !held;
}

void wq_shared_drop_mark(WQ_Shared_Segment *, uint32_t) {}

bool wq_shared_mark_alive(WQ_Shared_Segment *, uint32_t, const wq_shared_mark *mark) {
    if (!mark) return false;
    DWORD saved_error = GetLastError();
    bool alive = process_with_start_alive(mark->pid, mark->start);
    SetLastError(saved_error);
    return alive;
}

int wq_shared_retire(const char *, const char16_t *) { return 0; }  // Windows keeps its named objects
