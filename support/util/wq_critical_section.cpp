/*
 * Keeps a std::mutex inside the object's own raw bytes: the constructor builds it there, lock and
 * unlock reach it through as_mutex, and the destructor ends it by hand.
 */
#include "support/util/wq_critical_section.h"

#include <mutex>
#include <new>

static_assert(sizeof(std::mutex) <= 64, "the platform lock must fit the storage");
static_assert(alignof(std::mutex) <= 16, "the platform lock must fit the storage's alignment");

namespace {
// launder is needed because the array's type is unsigned char, not the mutex built in it.
inline std::mutex &as_mutex(unsigned char *storage) {
    return *std::launder(reinterpret_cast<std::mutex *>(storage));
}
} // namespace

WQ_Critical_Section::WQ_Critical_Section() { new (m_storage) std::mutex(); }

WQ_Critical_Section::~WQ_Critical_Section() { as_mutex(m_storage).~mutex(); }

void WQ_Critical_Section::lock() { as_mutex(m_storage).lock(); }

void WQ_Critical_Section::unlock() { as_mutex(m_storage).unlock(); }
