// Local time as ISO 8601 text, with the zone's offset from UTC.
#include <stdio.h>
#include <time.h>

#include <string>

#include "support/util/wq_platform.h"

std::string wq_local_time_iso8601(int64_t t) {
    time_t tt = (time_t)t;
    struct tm tm_local;
    if (localtime_r(&tt, &tm_local) == nullptr) return std::string();
    char date[40];
    if (strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm_local) == 0) return std::string();
    long off = tm_local.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Real offsets stay within a day; anything else is no zone to print.
    unsigned minutes = off < 24 * 3600 ? (unsigned)(off / 60) : 0;
    char zone[16];
    snprintf(zone, sizeof(zone), "%c%02u:%02u", sign, minutes / 60, minutes % 60);
    return std::string(date) + zone;
}
