// Locale-independent UTF-8 encoding of UTF-16 units, the engine's wctomb.
#ifndef WQ_UTF8_H
#define WQ_UTF8_H

namespace wq {

enum { WQ_UTF8_MAX = 4 };

// Encodes the code point that starts with `unit` into out (room for WQ_UTF8_MAX
// bytes). `next` is the unit after it, or 0 when there is none; a high surrogate
// pairs with it. Returns the bytes written, 1 to 4 (4 exactly when both units were
// used), or -1 for a surrogate without its partner.
int wctomb_utf8(char *out, char16_t unit, char16_t next);

} // namespace wq

#endif
