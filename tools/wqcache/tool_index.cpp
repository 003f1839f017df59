// The index file and the shared state as the tool sees them, through the
// library's read-only observers: read whole under the index mutex, parsed by the
// library's own reader, paths named by the library's own functions.
#include "v120/cache/cache2/index/file/wq_index_file_view.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/wqcache/wq_module_observer.h"
#include "wqcache_tool.h"

namespace wqtool {

// Turns the library's index file view and its observers of the shared state into the tool's own
// types. read_index_snapshot moves one parsed file into an Index_Snapshot, while a Shared_View
// stays attached for as long as it lives. Its counter, pending and interruption methods ask
// mapped() first and fall back to zeros, false or doing nothing; the two shared_info methods go
// straight to the observer.
std::u16string index_file_path(const std::u16string &root) {
    char16_t path[wq_path_units];
    (void)wq_index_file_path(path, root.c_str());
    return path;
}

std::u16string data_file_path(const std::u16string &root, const unsigned char *file_id) {
    char16_t path[wq_path_units];
    (void)wq_data_file_path(path, root.c_str(), file_id);
    return path;
}

// Returns no status: how the read went is left in the fields of *out, which is replaced as a
// whole.
void read_index_snapshot(const std::u16string &root, Index_Snapshot *out) {
    WQIndexFileView view;
    read_index_file_view(root.c_str(), &view);
    *out = Index_Snapshot();
    out->present = view.present;
    out->read_errno = view.read_errno;
    out->file_size = view.file_size;
    out->header_whole = view.header_whole;
    out->replace_idx = view.header.replace_idx;
    out->minor_version = view.header.minor_version_num;
    out->main_version = view.header.main_version_num;
    out->generation = view.header.local_version_num;
    out->tail_bytes = view.tail_bytes;
    // Takes the records over without copying them; view is not needed afterwards.
    out->records.swap(view.records);
}

WQ_Mutex &index_mutex() { return wq_observe_index_mutex(); }

void look_only() { wq_observe_look_only(); }

uint64_t record_position(size_t i) { return WQIndexFileView::position(i); }

// A failed attach is not reported here; it leaves mapped() false and makes the destructor skip the
// detach.
Shared_View::Shared_View() { m_attached = wq_observe_attach() == 0; }

Shared_View::~Shared_View() {
    if (m_attached) wq_observe_detach();
}

bool Shared_View::mapped() const { return m_attached && wq_observe_mapped(); }

bool Shared_View::counters(uint64_t out[4]) const {
    // Ties the four slots of out to the library's count, so that another kind stops the build.
    static_assert(wq_counter_kinds == 4, "hits, misses, writes, evictions");
    if (!mapped()) {
        for (int i = 0; i < 4; ++i) out[i] = 0;
        return false;
    }
    return wq_observe_counters(out);
}

bool Shared_View::hit_misses(std::vector<std::pair<std::string, uint64_t>> *out) const {
    uint64_t v[wq_hit_miss_kinds];
    const bool known = mapped() && wq_observe_hit_misses(v);
    out->clear();
    // Each kind gets its entry even when nothing is known; v is read only if it was filled, and
    // the return value tells real zeros from unknown ones.
    for (uint32_t c = 0; c < wq_hit_miss_kinds; ++c) out->push_back({wq_observe_hit_miss_name(c), known ? v[c] : 0});
    return known;
}

void Shared_View::reset_counters() {
    if (mapped()) wq_observe_reset_counters();
}

// False can also mean that no shared state is mapped.
bool Shared_View::is_pending(const unsigned char *file_id) { return mapped() && wq_observe_is_pending(file_id); }

uint32_t Shared_View::writing_now() { return mapped() ? wq_observe_writing_now() : 0; }

index_info Shared_View::shared_info() const { return wq_observe_shared_info(); }

index_info Shared_View::shared_info_now() { return wq_observe_shared_info(); }

bool Shared_View::index_operation_interrupted() const { return mapped() && wq_observe_interrupted(); }

} // namespace wqtool
