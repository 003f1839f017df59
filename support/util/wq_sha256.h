// SHA-256 of our own, for builds that have no cryptographic library (Windows),
// and the one-shot digest the cache and the utility library use: OpenSSL's where
// the build links it, ours otherwise. Both give the same 32 bytes.
#ifndef WQ_SHA256_H
#define WQ_SHA256_H

#include <stddef.h>
#include "wq_export.h"

#define WQ_SHA256_DIGEST_LENGTH 32

// Digest of length bytes at data into md (32 bytes); returns md. data may be
// null when length is 0. Never fails.
WQUTIL_API unsigned char *wq_sha256(const unsigned char *data, size_t length, unsigned char *md);

#if defined(_WIN32)
inline unsigned char *wq_sha256_digest(const unsigned char *data, size_t length, unsigned char *md) {
    return wq_sha256(data, length, md);
}
#else
#include <openssl/sha.h>
inline unsigned char *wq_sha256_digest(const unsigned char *data, size_t length, unsigned char *md) {
    return SHA256(data, length, md);
}
#endif

#endif
