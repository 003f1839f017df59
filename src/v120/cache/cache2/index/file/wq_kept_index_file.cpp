#include "v120/cache/cache2/index/file/wq_kept_index_file.h"

WQ_FILE *WQKeptIndexFile::get(uint32_t generation)
{
    // Every replacement of the file under the name moves the generation; a
    // removal from outside shows to the append (wq_fstate).
    if (m_file.is_open() && m_generation == generation) {
        return m_file.get();
    }
    (void)m_file.close();
    if (!m_file.open(m_path, "r+b")) {
        return nullptr;
    }
    m_generation = generation;
    return m_file.get();
}

void WQKeptIndexFile::end_hold()
{
    if (!wq_open_files_replaceable()) {
        (void)m_file.close();
    }
}
