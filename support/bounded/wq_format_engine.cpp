// The formatted-output engine behind vsnprintf_s: a table-driven walk over the
// format, one argument read per star and per conversion and never more, every
// byte written through a WQ_Output_Cursor so that nothing lands past the limit.
#include "support/bounded/wq_bounded.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/bounded/wq_output_cursor.h"
#include "support/bounded/wq_utf8.h"

namespace wq {

namespace {

enum State : unsigned char {
    ST_NORMAL,
    ST_PERCENT,
    ST_FLAG,
    ST_WIDTH,
    ST_DOT,
    ST_PRECISION,
    ST_SIZE,
    ST_TYPE,
    ST_INVALID,
};
const int k_state_columns = ST_INVALID;

enum CharClass : unsigned char {
    CL_OTHER,
    CL_PERCENT,
    CL_DOT,
    CL_STAR,
    CL_ZERO,
    CL_DIGIT,
    CL_FLAG,
    CL_SIZE,
    CL_TYPE,
    CL_COUNT,
};

constexpr CharClass classify(int c)
{
    if (c < ' ' || c > 'z') return CL_OTHER;
    switch (c) {
    case '%': return CL_PERCENT;
    case '.': return CL_DOT;
    case '*': return CL_STAR;
    case '0': return CL_ZERO;
    case ' ': case '#': case '+': case '-': return CL_FLAG;
    case 'I': case 'L': case 'N': case 'Z': case 'h': case 'j': case 'l': case 'q': case 't': case 'w': case 'z':
        return CL_SIZE;
    case 'C': case 'E': case 'F': case 'G': case 'S': case 'X': case 'c': case 'd': case 'e': case 'f': case 'g':
    case 'i': case 'o': case 'p': case 's': case 'u': case 'x':
        return CL_TYPE;
    default:
        return (c >= '1' && c <= '9') ? CL_DIGIT : CL_OTHER;
    }
}

struct ClassTable {
    CharClass of[256];
    constexpr ClassTable() : of()
    {
        for (int c = 0; c < 256; ++c) of[c] = classify(c);
    }
};
constexpr ClassTable k_classes;

#define N_ ST_NORMAL
#define P_ ST_PERCENT
#define F_ ST_FLAG
#define W_ ST_WIDTH
#define D_ ST_DOT
#define R_ ST_PRECISION
#define S_ ST_SIZE
#define T_ ST_TYPE
#define X_ ST_INVALID
// Next state by class (rows) and current state (columns).
const State k_next_state[CL_COUNT][k_state_columns] = {
    //           normal percent flag width dot prec size type
    /* other   */ {N_, X_, X_, X_, X_, X_, X_, N_},
    /* percent */ {P_, N_, X_, X_, X_, X_, X_, P_},
    /* dot     */ {N_, D_, D_, D_, X_, X_, X_, N_},
    /* star    */ {N_, W_, W_, X_, R_, X_, X_, N_},
    /* zero    */ {N_, F_, F_, W_, R_, R_, X_, N_},
    /* digit   */ {N_, W_, W_, W_, R_, R_, X_, N_},
    /* flag    */ {N_, F_, F_, F_, X_, X_, X_, N_},
    /* size    */ {N_, S_, S_, S_, S_, S_, S_, N_},
    /* type    */ {N_, T_, T_, T_, T_, T_, T_, N_},
};
#undef N_
#undef P_
#undef F_
#undef W_
#undef D_
#undef R_
#undef S_
#undef T_
#undef X_

enum : unsigned {
    FL_SIGN = 1u << 0,      // '+'
    FL_SIGNSP = 1u << 1,    // ' '
    FL_LEFT = 1u << 2,      // '-'
    FL_LEADZERO = 1u << 3,  // '0'
    FL_ALTERNATE = 1u << 4, // '#'
};

enum : unsigned {
    SZ_SHORT = 1u << 0,
    SZ_CHAR = 1u << 1,
    SZ_LONG = 1u << 2,
    SZ_INT64 = 1u << 3,
    SZ_PTR = 1u << 4,
    SZ_WIDE = 1u << 5,
    SZ_LONGDOUBLE = 1u << 6,
    // An `l` appeared: makes c and s wide whatever other size letters did to the
    // integer width (`%Lls`, `%jls`, `%lI32s` are wide strings).
    SZ_L_LETTER = 1u << 7,
};

const int64_t k_width_limit = 21474836;
const int64_t k_integer_precision_cap = 512;
const char k_lower_digits[] = "0123456789abcdefx";
const char k_upper_digits[] = "0123456789ABCDEFX";
const char16_t k_wide_null[] = u"(null)";

// The conversion being collected between its '%' and its letter.
struct Conversion {
    int64_t width;
    int64_t precision; // -1: unset
    unsigned flags;
    unsigned size;
};

// va_list is an array type on some ABIs; wrapping it lets helpers share one.
struct Args {
    va_list ap;
};

enum Outcome { OK, FAILED, NO_ROOM };

// Writes `text` (and a sign or prefix) with the width's padding, as every
// conversion but the floating ones does.
bool write_padded(WQ_Output_Cursor &out, const Conversion &cv, const char *prefix, int64_t prefix_len,
                  const char *text, int64_t text_len)
{
    const int64_t pad = cv.width - text_len - prefix_len;
    const bool left = (cv.flags & FL_LEFT) != 0;
    const bool zeros = !left && (cv.flags & FL_LEADZERO) != 0;
    if (!left && !zeros && !out.repeat(' ', pad)) return false;
    if (!out.write(prefix, prefix_len)) return false;
    if (zeros && !out.repeat('0', pad)) return false;
    if (!out.write(text, text_len)) return false;
    return !left || out.repeat(' ', pad);
}

int64_t read_signed(Args &a, unsigned size)
{
    if (size & SZ_INT64) return va_arg(a.ap, long long);
    if (size & SZ_PTR) return va_arg(a.ap, ptrdiff_t);
    if (size & SZ_LONG) return va_arg(a.ap, long);
    int v = va_arg(a.ap, int);
    if (size & SZ_CHAR) return (signed char)v;
    if (size & SZ_SHORT) return (short)v;
    return v;
}

uint64_t read_unsigned(Args &a, unsigned size)
{
    if (size & SZ_INT64) return va_arg(a.ap, unsigned long long);
    if (size & SZ_PTR) return va_arg(a.ap, size_t);
    if (size & SZ_LONG) return va_arg(a.ap, unsigned long);
    unsigned v = va_arg(a.ap, unsigned);
    if (size & SZ_CHAR) return (unsigned char)v;
    if (size & SZ_SHORT) return (unsigned short)v;
    return v;
}

Outcome convert_integer(WQ_Output_Cursor &out, Conversion cv, char type, Args &a)
{
    uint64_t value;
    bool negative = false;
    if (type == 'p') {
        value = (uintptr_t)va_arg(a.ap, void *);
    } else if (type == 'd' || type == 'i') {
        int64_t v = read_signed(a, cv.size);
        negative = v < 0;
        value = negative ? 0 - (uint64_t)v : (uint64_t)v;
    } else {
        value = read_unsigned(a, cv.size);
    }

    const char *table = (type == 'x') ? k_lower_digits : k_upper_digits;
    unsigned base = 10;
    if (type == 'o') base = 8;
    else if (type == 'x' || type == 'X' || type == 'p') base = 16;

    char prefix[2];
    int64_t prefix_len = 0;
    if (negative) prefix[prefix_len++] = '-';
    else if ((type == 'd' || type == 'i') && (cv.flags & FL_SIGN)) prefix[prefix_len++] = '+';
    else if ((type == 'd' || type == 'i') && (cv.flags & FL_SIGNSP)) prefix[prefix_len++] = ' ';
    if (base == 16 && (cv.flags & FL_ALTERNATE) && value != 0) {
        prefix[0] = '0';
        prefix[1] = table[16];
        prefix_len = 2;
    }

    int64_t precision;
    if (type == 'p') {
        precision = 8;
        cv.flags &= ~FL_LEADZERO;
    } else if (cv.precision < 0) {
        precision = 1;
    } else {
        cv.flags &= ~FL_LEADZERO;
        precision = cv.precision > k_integer_precision_cap ? k_integer_precision_cap : cv.precision;
    }

    // Built from the end: up to 512 digits and an octal '0'.
    char digits[k_integer_precision_cap + 2];
    char *const end = digits + sizeof(digits);
    char *p = end;
    while (precision-- > 0 || value != 0) {
        *--p = table[value % base];
        value /= base;
    }
    if (base == 8 && (cv.flags & FL_ALTERNATE) && (p == end || *p != '0')) *--p = '0';

    return write_padded(out, cv, prefix, prefix_len, p, end - p) ? OK : NO_ROOM;
}

bool wide_requested(const Conversion &cv, char type)
{
    if (cv.size & (SZ_L_LETTER | SZ_WIDE)) return true;
    return (type == 'C' || type == 'S') && !(cv.size & SZ_SHORT);
}

Outcome convert_char(WQ_Output_Cursor &out, const Conversion &cv, char type, Args &a)
{
    char text[WQ_UTF8_MAX];
    int len;
    if (wide_requested(cv, type)) {
        const char16_t unit = (char16_t)va_arg(a.ap, int);
        len = wctomb_utf8(text, unit, 0);
        if (len < 0) return OK; // an unconvertible character writes nothing
    } else {
        text[0] = (char)va_arg(a.ap, int);
        len = 1;
    }
    return write_padded(out, cv, "", 0, text, len) ? OK : NO_ROOM;
}

Outcome convert_string(WQ_Output_Cursor &out, const Conversion &cv, char type, Args &a)
{
    // Never read past the precision: the text need not be terminated within it.
    const int64_t max_len = cv.precision < 0 ? INT64_MAX : cv.precision;
    if (!wide_requested(cv, type)) {
        const char *s = va_arg(a.ap, const char *);
        if (s == nullptr) s = "(null)";
        int64_t len = 0;
        while (len < max_len && s[len] != 0) ++len;
        return write_padded(out, cv, "", 0, s, len) ? OK : NO_ROOM;
    }

    const char16_t *s = va_arg(a.ap, const char16_t *);
    if (s == nullptr) s = k_wide_null;
    int64_t len = 0;
    while (len < max_len && s[len] != 0) ++len;

    // Width and precision count UTF-16 units; each unit (or surrogate pair) is
    // encoded as it is written.
    const int64_t pad = cv.width - len;
    const bool left = (cv.flags & FL_LEFT) != 0;
    if (!left && !out.repeat((cv.flags & FL_LEADZERO) ? '0' : ' ', pad)) return NO_ROOM;
    for (int64_t i = 0; i < len;) {
        char bytes[WQ_UTF8_MAX];
        const int n = wctomb_utf8(bytes, s[i], i + 1 < len ? s[i + 1] : 0);
        if (n < 0) return FAILED;
        if (!out.write(bytes, n)) return NO_ROOM;
        i += (n == 4) ? 2 : 1;
    }
    if (left && !out.repeat(' ', pad)) return NO_ROOM;
    return OK;
}

// Forces an x87 long double through the FPU, which turns the encodings that
// have no value (unnormals, pseudo-infinities) into a NaN before they reach
// the runtime's formatter.
long double canonical(long double v)
{
    volatile long double one = 1.0L;
    return v * one;
}

// Precisions past which a floating text only grows by zeros: every finite
// double (long double) has an exact decimal expansion shorter than this. The
// runtime formats at most this many digits and the engine adds the zeros, so a
// huge precision or width costs neither a huge block nor a huge formatting run.
const int64_t k_exact_digits = 1100;
const int64_t k_exact_digits_long = 16600;

// The floating conversions: the runtime formats the number, the engine pads.
Outcome convert_floating(WQ_Output_Cursor &out, const Conversion &cv, char type, Args &a)
{
    const bool is_long = (cv.size & SZ_LONGDOUBLE) != 0;
    long double lvalue = 0;
    double value = 0;
    bool finite;
    if (is_long) {
        lvalue = canonical(va_arg(a.ap, long double));
        finite = isfinite(lvalue);
    } else {
        value = va_arg(a.ap, double);
        finite = isfinite(value);
    }

    int64_t precision = cv.precision < 0 ? 6 : cv.precision;
    if (precision == 0 && (type == 'g' || type == 'G')) precision = 1;
    if (precision > (is_long ? 2147478675 : 2147483298)) return OK;

    // The work area that the whole text must fit in.
    const int64_t margin = is_long ? 4972 : 349;
    const int64_t need = cv.width > precision + margin ? cv.width : precision + margin;
    const int64_t area = need < 512 ? 512 : need + 2;

    const int64_t exact = is_long ? k_exact_digits_long : k_exact_digits;
    const int64_t run_precision = precision > exact ? exact : precision;
    const int64_t run_need = run_precision + margin;

    char internal[512];
    char *buf = internal;
    size_t cap = sizeof(internal);
    if (run_need >= (int64_t)sizeof(internal)) {
        cap = (size_t)run_need + 2;
        buf = (char *)malloc(cap);
        if (buf == nullptr) return OK;
    }

    char fmt[16];
    char *f = fmt;
    *f++ = '%';
    if (cv.flags & FL_SIGN) *f++ = '+';
    if (cv.flags & FL_SIGNSP) *f++ = ' ';
    if (cv.flags & FL_ALTERNATE) *f++ = '#';
    *f++ = '.';
    *f++ = '*';
    if (is_long) *f++ = 'L';
    *f++ = type;
    *f = 0;

    const int n = is_long ? snprintf(buf, cap, fmt, (int)run_precision, lvalue)
                          : snprintf(buf, cap, fmt, (int)run_precision, value);
    Outcome result = OK;
    if (n >= 0 && (size_t)n < cap) {
        // Zeros that the cut precision left out go at the end of the digits: before
        // the exponent, if there is one. %g without '#' drops them anyway.
        int64_t zeros = 0;
        int64_t split = n;
        const bool keeps_zeros = (type != 'g' && type != 'G') || (cv.flags & FL_ALTERNATE);
        if (finite && keeps_zeros && precision > run_precision) {
            zeros = precision - run_precision;
            for (int i = 0; i < n; ++i)
                if (buf[i] == 'e' || buf[i] == 'E') split = i;
        }
        const int64_t len = n + zeros;
        const int64_t total = cv.width > len ? cv.width : len;
        if (total < area) {
            const int64_t pad = total - len;
            const bool left = (cv.flags & FL_LEFT) != 0;
            const bool lead_zeros = !left && finite && (cv.flags & FL_LEADZERO) != 0;
            const int64_t sign = (n > 0 && (buf[0] == '-' || buf[0] == '+' || buf[0] == ' ')) ? 1 : 0;
            bool ok = true;
            if (lead_zeros) ok = out.write(buf, sign) && out.repeat('0', pad) && out.write(buf + sign, split - sign);
            else ok = (left || out.repeat(' ', pad)) && out.write(buf, split);
            ok = ok && out.repeat('0', zeros) && out.write(buf + split, n - split);
            if (ok && left) ok = out.repeat(' ', pad);
            if (!ok) result = NO_ROOM;
        }
    }
    if (buf != internal) free(buf);
    return result;
}

Outcome convert(WQ_Output_Cursor &out, const Conversion &cv, char type, Args &a)
{
    switch (type) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
        return convert_integer(out, cv, type, a);
    case 'c': case 'C':
        return convert_char(out, cv, type, a);
    case 's': case 'S':
        return convert_string(out, cv, type, a);
    default: // e E f F g G
        return convert_floating(out, cv, type, a);
    }
}

// Appends a digit to a width or precision; false past the limit.
bool append_digit(int64_t &field, char c)
{
    if (field > k_width_limit) return false;
    field = field * 10 + (c - '0');
    return true;
}

bool is_pointer_sized_type(char c)
{
    return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X';
}

Outcome run(WQ_Output_Cursor &out, const char *format, Args &a)
{
    State state = ST_NORMAL;
    Conversion cv = {0, -1, 0, 0};
    const char *p = format;
    char c;
    while ((c = *p++) != 0) {
        const State prev = state;
        state = k_next_state[k_classes.of[(unsigned char)c]][prev];
        switch (state) {
        case ST_NORMAL: {
            // A literal run lasts up to the next '%': copy it whole.
            const char *run_end = p;
            while (*run_end != 0 && *run_end != '%') ++run_end;
            if (!out.write(p - 1, run_end - (p - 1))) return NO_ROOM;
            p = run_end;
            break;
        }
        case ST_PERCENT:
            cv = Conversion{0, -1, 0, 0};
            break;
        case ST_FLAG:
            switch (c) {
            case ' ': cv.flags |= FL_SIGNSP; break;
            case '+': cv.flags |= FL_SIGN; break;
            case '-': cv.flags |= FL_LEFT; break;
            case '0': cv.flags |= FL_LEADZERO; break;
            default: cv.flags |= FL_ALTERNATE; break; // '#'
            }
            break;
        case ST_WIDTH:
            if (c == '*') {
                const int w = va_arg(a.ap, int);
                if (w < 0) {
                    cv.flags |= FL_LEFT;
                    cv.width = -(int64_t)w;
                } else {
                    cv.width = w;
                }
            } else {
                if (prev != ST_WIDTH) cv.width = 0;
                if (!append_digit(cv.width, c)) return FAILED;
            }
            break;
        case ST_DOT:
            cv.precision = 0;
            break;
        case ST_PRECISION:
            if (c == '*') {
                const int pr = va_arg(a.ap, int);
                cv.precision = pr < 0 ? -1 : pr;
            } else {
                if (cv.precision < 0) cv.precision = 0;
                if (!append_digit(cv.precision, c)) return FAILED;
            }
            break;
        case ST_SIZE:
            switch (c) {
            case 'l':
                cv.size |= SZ_L_LETTER | ((cv.size & (SZ_LONG | SZ_INT64)) ? SZ_INT64 : SZ_LONG);
                break;
            case 'h':
                cv.size |= (cv.size & SZ_SHORT) ? SZ_CHAR : SZ_SHORT;
                break;
            case 'L': case 'q':
                cv.size |= SZ_INT64 | SZ_LONGDOUBLE;
                break;
            case 'j':
                cv.size |= SZ_INT64;
                break;
            case 't': case 'z':
                cv.size |= SZ_PTR;
                break;
            case 'w':
                cv.size |= SZ_WIDE;
                break;
            case 'I':
                if (p[0] == '6' && p[1] == '4') {
                    cv.size |= SZ_INT64;
                    p += 2;
                } else if (p[0] == '3' && p[1] == '2') {
                    cv.size &= ~(SZ_INT64 | SZ_PTR | SZ_LONG);
                    p += 2;
                } else if (is_pointer_sized_type(p[0])) {
                    cv.size |= SZ_PTR;
                } else {
                    // Not a size after all: the 'I' is text and the walk goes on.
                    if (!out.put('I')) return NO_ROOM;
                    state = ST_NORMAL;
                }
                break;
            default: // 'N', 'Z'
                break;
            }
            break;
        case ST_TYPE: {
            const Outcome r = convert(out, cv, c, a);
            if (r != OK) return r;
            break;
        }
        case ST_INVALID:
            return FAILED;
        }
    }
    if (state != ST_NORMAL && state != ST_TYPE) return FAILED;
    return OK;
}

} // namespace

int format_engine(char *dest, size_t limit, const char *format, va_list args)
{
    if (dest == nullptr || format == nullptr || limit > 0x7fffffff) return -1;
    WQ_Output_Cursor out(dest, limit);
    Args a;
    va_copy(a.ap, args);
    Outcome r = run(out, format, a);
    va_end(a.ap);
    if (r == OK) return (int)out.written();
    if (r == NO_ROOM || out.exhausted()) return -2;
    return -1;
}

} // namespace wq
