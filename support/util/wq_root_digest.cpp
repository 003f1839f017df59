#include <stdlib.h>
#include <string.h>

#include "support/util/wq_sha256.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

void root_digest16(const char16_t *root, char out[17]) {
    // A root pointer names one value for good (the setting keeps every buffer it
    // handed out), so the last digest of each thread is reused by address.
    thread_local const char16_t *t_root = nullptr;
    thread_local char t_hex[17];
    if (root && root == t_root) {
        memcpy(out, t_hex, 17);
        return;
    }
    const char16_t *src = root ? root : u"";
    size_t units = 0;
    while (src[units]) ++units;
    // At most 3 UTF-8 bytes per UTF-16 unit.
    char small[1024] = {};
    char *buf = units * 3 <= sizeof(small) ? small : (char *)malloc(units * 3);
    unsigned char md[WQ_SHA256_DIGEST_LENGTH];
    if (!buf) {
        memset(md, 0, sizeof(md));
    } else {
        size_t n = 0;
        for (const char16_t *p = src; *p;) n += utf8_encode(utf16_next(p), buf + n);
        wq_sha256_digest((const unsigned char *)buf, n, md);
        if (buf != small) free(buf);
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    out[16] = 0;
    if (root) {
        t_root = root;
        memcpy(t_hex, out, 17);
    }
}

} // namespace wqutil
