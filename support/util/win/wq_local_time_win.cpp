// Local time as ISO 8601 text, with the zone's offset from UTC.
#include <stdio.h>
#include <time.h>

#include <string>

#include "support/util/wq_platform.h"

std::string wq_local_time_iso8601(int64_t t) {
    __time64_t tt = (__time64_t)t;
    struct tm tm_local;
    if (_localtime64_s(&tm_local, &tt) != 0) return std::string();
    char date[40];
    if (strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm_local) == 0) return std::string();
    // The offset is what the local fields read as UTC lie ahead of t.
    struct tm as_utc = tm_local;
    __time64_t local_as_utc = _mkgmtime64(&as_utc);
    if (local_as_utc == (__time64_t)-1) return std::string();
    long long off = (long long)(local_as_utc - tt);
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[16];
    snprintf(zone, sizeof(zone), "%c%02lld:%02lld", sign, off / 3600, (off / 60) % 60);
    return std::string(date) + zone;
}
