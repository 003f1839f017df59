// What the demo finds of the cache before it starts, so that it can take away
// what it made and nothing else: the levels of the root's path that did not
// exist, the index file, the shared state file and the directory levels of the
// data files.
#ifndef WQCACHE_DEMO_FOOTPRINT_H
#define WQCACHE_DEMO_FOOTPRINT_H

#include <set>
#include <string>
#include <vector>

namespace wqtool {

class Demo_Footprint {
public:
    // Before the root is named (naming it makes it): `configured` is the root
    // as configured.
    void note_before(const std::string &configured);
    // After the demo's objects are gone and this process has closed the cache:
    // removes the directory levels, the index file (when it holds no record) and
    // the shared state file that the demo made, then the root and the levels
    // above it that it made, where they are empty. Processes that attached to
    // the root meanwhile are not harmed: an index or a state file found removed
    // is made anew, with the state of those still attached. What stayed, in
    // words ("" when nothing did).
    // REQUIRES: the index mutex not held (taken here).
    std::string tidy(const std::u16string &root);

private:
    std::vector<std::string> m_made_dirs;  // the root and the levels above it, deepest first
    bool m_root_existed = false;
    bool m_had_index = false;
    bool m_had_state = false;
    std::set<std::u16string> m_levels;     // "h" and "h/hh" that existed
};

} // namespace wqtool

#endif
