// wqcache verify [--repair] [--json]: checks the index file against the data files.
//
// The data files are examined without the index mutex, so that a large cache
// does not stop every other process for the length of the scan; every finding
// is then confirmed against a fresh read of the index under the mutex, and the
// repair removes files only while it holds it. Objects that some process is
// writing now are never unnamed: their data file exists before their record.
// Records without a whole data file are dropped through the cache's own removal
// (after the mutex is let go: the removal takes it), which looks at each data
// file again and makes every process reload.
#include <stdio.h>
#include <string.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "tool_progress.h"
#include "tool_remove.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const verify_help =
    "Usage: wqcache verify [--root DIR] [--repair] [--json]\n"
    "\n"
    "Checks the cache: the index file's header and format version, that its length\n"
    "ends on a whole record, records with the same id, records whose data file is\n"
    "missing or of another size than the record says, and data files or temporary\n"
    "files that no record names. Each finding is one line on standard output.\n"
    "\n"
    "Options:\n"
    "  --root DIR   the cache root, in place of WQCACHE_DIR\n"
    "  --repair     remove the data files and temporary files that no record names,\n"
    "               and the records whose data file is missing or shorter than the\n"
    "               record (other processes then reload the index; nothing else is\n"
    "               changed; other findings stay)\n"
    "  --json       one JSON object: the problems found and what was removed,\n"
    "               each with its kind, id and path where known and its text,\n"
    "               and the notes\n"
    "  -q           no progress and no notes\n"
    "  --help       this text\n"
    "\n"
    "Progress shows on a terminal once the check takes longer than a second.\n"
    "\n"
    "Exit codes: 0 no problems found; 1 problems found (also when --repair removed\n"
    "them: run verify again to see the cache as it is now); 2 bad usage or failure.\n";

namespace {

// An array, unlike a plain C array, can be copied and ordered, which the set and the map keyed by
// it need.
typedef std::array<unsigned char, 32> Id;

// The caller must pass at least 32 readable bytes.
Id id_of(const unsigned char *p) {
    Id id;
    memcpy(id.data(), p, 32);
    return id;
}

// Upper-case digits are refused on purpose of the layout: a directory or file named with them
// counts as an unknown entry.
bool is_hex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

// "<64 lower-case hex digits>.dat": the name the library gives a data file.
bool data_file_name_id(const std::u16string &name, Id *id) {
    // 64 digits and the 4 characters of ".dat" make 68. The length is tested first because compare
    // throws when its start lies beyond the end of the string.
    if (name.size() != 68 || name.compare(64, 4, u".dat") != 0) return false;
    for (size_t i = 0; i < 64; ++i)
        if (!is_hex(name[i])) return false;
    // By now the 64 characters are known to be ASCII, so the UTF-8 form has 64 bytes as well.
    std::string hex = utf8(name.substr(0, 64));
    return parse_hex_id(hex, id->data());
}

bool ends_with(const std::u16string &s, const std::u16string &tail) {
    // The length test must come first: the subtraction is unsigned and would wrap for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A string shorter than head is no special case: compare takes what there is and finds it unequal.
bool starts_with(const std::u16string &s, const std::u16string &head) { return s.compare(0, head.size(), head) == 0; }

// The kind decides what --repair may do: the first two can be removed, an unknown_entry is only
// reported.
enum File_Kind { unnamed_data, temporary, unknown_entry };

struct Candidate {
    std::u16string path;
    File_Kind kind;
    Id id;          // unnamed_data, and a data file's temporary file (its object)
    bool has_id = false;
};

// One finding or removal: `kind` a word for programs, `text` the sentence for
// people; the id and the path where they are known.
struct Finding {
    std::string kind;
    std::string text;
    std::string id;
    std::string path;

    std::string json() const {
        std::string out = "{\"kind\": " + json_string(kind);
        if (!id.empty()) out += ", \"id\": " + json_string(id);
        if (!path.empty()) out += ", \"path\": " + json_string(path);
        return out + ", \"text\": " + json_string(text) + "}";
    }
};

// The findings: printed as they come, or kept for one JSON object at the end.
struct Report {
    explicit Report(bool as_json) : json(as_json) {}
    bool json;
    unsigned problems = 0;
    unsigned removed = 0;
    unsigned remove_failed = 0;
    std::vector<Finding> problem_list, removed_list, not_removed_list;
    std::vector<std::string> note_texts;

    void problem(const Finding &f) {
        ++problems;
        emit("problem: ", f, &problem_list);
    }
    void removal(const Finding &f) {
        ++removed;
        emit("removed: ", f, &removed_list);
    }
    void removal_failed(const Finding &f) {
        ++remove_failed;
        emit("not removed: ", f, &not_removed_list);
    }
    // Informational: nothing under -q.
    void note(const std::string &text) {
        if (quiet()) return;
        if (json)
            note_texts.push_back(text);
        else
            printf("note: %s\n", text.c_str());
    }

    static std::string json_list(const std::vector<Finding> &v) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].json();
        return out + "]";
    }
    static std::string json_list(const std::vector<std::string> &v) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + json_string(v[i]);
        return out + "]";
    }

private:
    void emit(const char *tag, const Finding &f, std::vector<Finding> *kept) {
        if (json) {
            kept->push_back(f);
        } else {
            printf("%s%s\n", tag, f.text.c_str());
        }
    }
};

// A record whose bytes are not all in its data file (a longer file still holds them).
bool lost_state(const std::string &state) { return !state.empty() && state.find("longer than") == std::string::npos; }

// What is wrong with a record's data file, in words, with its kind in *kind;
// empty when nothing is.
std::string data_state(const std::u16string &path, uint32_t size, std::string *kind = nullptr) {
    std::string k, text;
    int64_t actual = -1;
    if (wq_stat_size(path.c_str(), &actual) != 0) {
        int err = wq_errno();
        if (err == WQ_ENOENT) {
            k = "data_file_missing";
            text = "data file missing";
        } else {
            k = "data_file_unreadable";
            text = std::string("data file cannot be examined: ") + wq_strerror(err);
        }
    } else if ((uint64_t)actual < size) {
        k = "data_file_short";
        text = "data file is " + counted((uint64_t)actual, "byte", "bytes") + ", shorter than the record's " +
               std::to_string(size);
    } else if ((uint64_t)actual > size) {
        k = "data_file_long";
        text = "data file is " + counted((uint64_t)actual, "byte", "bytes") + ", longer than the record's " +
               std::to_string(size);
    }
    if (kind) *kind = k;
    return text;
}

// Walks the tree below root: root/h/hl/<id>.dat. Directories the library
// does not make, and anything that is not a plain file or directory, are
// unknown entries.
void scan_tree(const std::u16string &root, std::vector<Candidate> *found, size_t *data_files, Progress &progress) {
    progress.stage("directories", 256);
    std::vector<wq_dir_item> top;
    if (wq_list_directory(root.c_str(), &top) != 0) return;
    size_t level_done = 0;
    for (const wq_dir_item &a : top) {
        std::u16string pa = root + WQ_PATH_SEP + a.name;
        if (a.kind == WQ_ITEM_FILE) {
            // The index, the root's shared state and the deletions an eviction
            // left are the cache's own.
            if (a.name == u"wqcache.idx" || a.name == wq_shared_state_file_name16 || a.name == wq_deletions_file_name16)
                continue;
            bool temp = starts_with(a.name, u"wqcache.idx") || ends_with(a.name, u".tmp");
            found->push_back(Candidate{pa, temp ? temporary : unknown_entry, Id()});
            continue;
        }
        if (a.kind != WQ_ITEM_DIRECTORY || a.name.size() != 1 || !is_hex(a.name[0])) {
            found->push_back(Candidate{pa, unknown_entry, Id()});
            continue;
        }
        std::vector<wq_dir_item> mid;
        if (wq_list_directory(pa.c_str(), &mid) != 0) continue;
        for (const wq_dir_item &b : mid) {
            std::u16string pb = pa + WQ_PATH_SEP + b.name;
            progress.update(++level_done);
            if (b.kind != WQ_ITEM_DIRECTORY || b.name.size() != 2 || b.name[0] != a.name[0] || !is_hex(b.name[1])) {
                bool temp = b.kind == WQ_ITEM_FILE && ends_with(b.name, u".tmp");
                found->push_back(Candidate{pb, temp ? temporary : unknown_entry, Id()});
                continue;
            }
            std::vector<wq_dir_item> leaf;
            if (wq_list_directory(pb.c_str(), &leaf) != 0) continue;
            for (const wq_dir_item &c : leaf) {
                std::u16string pc = pb + WQ_PATH_SEP + c.name;
                Id id;
                if (c.kind == WQ_ITEM_FILE && data_file_name_id(c.name, &id)) {
                    // Named ones are dropped later; one in a leaf the library never
                    // looks in for it stays unnamed.
                    ++*data_files;
                    found->push_back(Candidate{pc, unnamed_data, id});
                } else if (c.kind == WQ_ITEM_FILE && ends_with(c.name, u".tmp")) {
                    // "<id>.dat.<pid>.<n>.tmp": a writer's, which is left while
                    // a live writer claims its object.
                    Candidate t{pc, temporary, Id()};
                    t.has_id = c.name.size() > 68 && data_file_name_id(c.name.substr(0, 68), &t.id);
                    found->push_back(t);
                } else {
                    found->push_back(Candidate{pc, unknown_entry, Id()});
                }
            }
        }
    }
}

} // namespace

int cmd_verify(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--repair", false}, {"--json", false}}, {}, 0);
    if (rc >= 0) return rc;
    const bool repair = args.has("--repair");
    const bool json = args.has("--json");

    std::u16string root;
    rc = select_root(name, args, true, &root);
    if (!args.has("--repair")) look_only();
    if (rc >= 0) return rc;

    Shared_View view;
    Progress progress(name, "records", 0, "");

    // Phase 1: the index as it is now, then the files, without the mutex.
    Index_Snapshot first_look;
    {
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        read_index_snapshot(root, &first_look);
    }
    progress.stage("records", first_look.records.size());
    std::set<Id> suspect_records;
    for (size_t i = 0; i < first_look.records.size(); ++i) {
        const index_record &r = first_look.records[i];
        progress.update(i + 1);
        if (!data_state(data_file_path(root, r.file_id), r.compress_data_size).empty())
            suspect_records.insert(id_of(r.file_id));
    }
    std::vector<Candidate> files;
    size_t data_files = 0;
    scan_tree(root, &files, &data_files, progress);
    progress.finish();

    // Phase 2: confirm against the index as it is under the mutex.
    Report report(json);
    Index_Snapshot snap;
    bool names_known = true;  // the records tell which files are named
    std::vector<Removal> lost;  // records without a whole data file
    {
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        read_index_snapshot(root, &snap);
        const std::string index_name = utf8(index_file_path(root));
        if (snap.read_errno != 0) {
            report.problem({"index_unreadable", "index file " + index_name + " cannot be read: " + wq_strerror(snap.read_errno),
                            "", index_name});
            names_known = false;
        } else if (!snap.present) {
            report.note("no index file yet (" + index_name + ")");
        } else if (!snap.header_whole) {
            report.problem({"index_short",
                            "index file is " + counted(snap.file_size, "byte", "bytes") +
                                ", shorter than its 8-byte header (the library empties the cache when it next "
                                "opens it)",
                            "", index_name});
            names_known = false;
        } else if (!snap.version_ok()) {
            report.problem({"index_version",
                            "index file has format version " + std::to_string(snap.main_version) + "." +
                                std::to_string(snap.minor_version) +
                                ", not 1.2 (the library empties the cache when it next opens it)",
                            "", index_name});
            names_known = false;
        } else if (snap.tail_bytes != 0) {
            report.problem({"index_cut",
                            "index file is " + counted(snap.file_size, "byte", "bytes") +
                                ", not 8 + 307 x n: a cut-off record of " + counted(snap.tail_bytes, "byte", "bytes") +
                                " at position " + std::to_string(record_position(snap.records.size())) +
                                " (the library drops it when it next loads the index)",
                            "", index_name});
        }
        if (view.index_operation_interrupted())
            report.note("a process died during an index operation; the next index operation of any process "
                        "repairs the shared state");

        std::map<Id, size_t> named;  // id -> its first record
        for (size_t i = 0; i < snap.records.size(); ++i) {
            const index_record &r = snap.records[i];
            const Id id = id_of(r.file_id);
            const std::string hex = hex_id(r.file_id);
            auto ins = named.emplace(id, i);
            if (!ins.second)
                report.problem({"duplicate_record",
                                "record at position " + std::to_string(record_position(i)) +
                                    " has the same id as the record at " +
                                    std::to_string(record_position(ins.first->second)) + ": " + hex,
                                hex, index_name});
            if (r.compress_data_size == 0)
                report.problem({"empty_record",
                                "record at position " + std::to_string(record_position(i)) + " (" + hex + ") has size 0",
                                hex, index_name});
            if (suspect_records.count(id) == 0) continue;
            const std::u16string path = data_file_path(root, r.file_id);
            std::string kind;
            std::string state = data_state(path, r.compress_data_size, &kind);
            if (!state.empty())
                report.problem({kind,
                                "record at position " + std::to_string(record_position(i)) + " (" + hex +
                                    "): " + state + ": " + utf8(path),
                                hex, utf8(path)});
            if (lost_state(state) && ins.second) {
                Removal item;
                memcpy(item.file_id, r.file_id, sizeof(item.file_id));
                lost.push_back(item);
            }
        }

        bool pending_known = view.mapped();
        bool held_back = false;
        for (const Candidate &c : files) {
            int64_t size = 0;
            if (c.kind == unnamed_data) {
                if (!names_known) continue;  // no telling which data files are named
                std::u16string expected = data_file_path(root, c.id.data());
                if (named.count(c.id) && expected == c.path) continue;
                if (view.is_pending(c.id.data())) continue;  // being written now
                if (wq_stat_size(c.path.c_str(), &size) != 0) continue;  // gone meanwhile
                report.problem({"unnamed_data_file", "data file that no record names: " + utf8(c.path),
                                hex_id(c.id.data()), utf8(c.path)});
            } else if (c.kind == temporary) {
                if (c.has_id && (!pending_known || view.is_pending(c.id.data()))) continue;  // a live writer's
                if (wq_stat_size(c.path.c_str(), &size) != 0) continue;
                report.problem({"temporary_file", "temporary file that no operation is using: " + utf8(c.path),
                                c.has_id ? hex_id(c.id.data()) : std::string(), utf8(c.path)});
            } else {
                report.problem({"foreign_entry", "entry the cache does not make (left alone): " + utf8(c.path), "",
                                utf8(c.path)});
                continue;
            }
            if (!repair) continue;
            if (c.kind == unnamed_data && !pending_known) {
                held_back = true;
                continue;
            }
            const std::string id = c.kind == unnamed_data || c.has_id ? hex_id(c.id.data()) : std::string();
            if (wq_remove_file(c.path.c_str()) == 0) {
                report.removal({"file", utf8(c.path), id, utf8(c.path)});
            } else {
                int err = wq_errno();
                report.removal_failed({"file", utf8(c.path) + ": " + wq_strerror(err), id, utf8(c.path)});
            }
        }
        if (repair && !names_known)
            report.note("--repair removed no data file: the index file does not tell which are named");
        if (held_back)
            report.note("--repair kept the unnamed data files: the list of objects being written cannot be read");
    }

    // Only an index of this format is opened: a load empties a cache of another.
    if (repair && names_known && !lost.empty()) {
        Cache_Session session;
        std::string why;
        if (!session.open(name, root)) {
            report.removal_failed({"records", "records without a whole data file: the cache cannot be opened", "", ""});
        } else if (!remove_objects(&lost, &why, true)) {
            report.removal_failed({"records", "records without a whole data file: " + why, "", ""});
        } else {
            const std::string left = removal_leftovers(lost);
            if (!left.empty()) report.removal_failed({"records", "records without a whole data file: " + left, "", ""});
            for (const Removal &item : lost) {
                const std::string id = hex_id(item.file_id);
                if (item.result == Removal::removed)
                    report.removal({"record",
                                    "record of " + id + " (" + counted(item.size, "byte", "bytes") +
                                        "), its data file not whole",
                                    id, utf8(data_file_path(root, item.file_id))});
            }
        }
    }

    std::string summary = "verify: " + utf8(root) + ": " + counted(snap.records.size(), "record", "records") + ", " +
                          counted(data_files, "data file", "data files") + "; ";
    if (report.problems == 0) {
        summary += "no problems found";
    } else {
        summary += counted(report.problems, "problem", "problems") + " found";
        if (repair) summary += ", " + std::to_string(report.removed) + " removed";
    }
    if (json) {
        printf("{\"root\": %s, \"records\": %zu, \"data_files\": %zu, \"problem_count\": %u, \"problems\": %s, "
               "\"removed\": %s, \"not_removed\": %s, \"notes\": %s}\n",
               json_string(utf8(root)).c_str(), snap.records.size(), data_files, report.problems,
               Report::json_list(report.problem_list).c_str(), Report::json_list(report.removed_list).c_str(),
               Report::json_list(report.not_removed_list).c_str(), Report::json_list(report.note_texts).c_str());
    } else {
        printf("%s\n", summary.c_str());
    }
    return report.problems == 0 ? exit_done : exit_problem;
}

} // namespace wqtool
