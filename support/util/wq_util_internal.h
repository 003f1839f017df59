// Internal seams of the utility library: portable code here calls the platform
// part (posix/ or win/) only through these declarations. Not for users of the
// library.
#ifndef WQ_UTIL_INTERNAL_H
#define WQ_UTIL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string>

namespace wqutil {

// ---- text (portable) -----------------------------------------------------------
// Decodes the code point at p (a non-zero unit) and advances p past it; a lone
// surrogate gives U+FFFD.
uint32_t utf16_next(const char16_t *&p);
// Writes the UTF-8 form of cp (1 to 4 bytes) into out and returns its length;
// surrogates and values above U+10FFFF give U+FFFD.
size_t utf8_encode(uint32_t cp, char *out);

// True when s (terminated) is well-formed UTF-8: no overlong form, surrogate,
// value above U+10FFFF or cut sequence.
bool utf8_valid(const char *s);

// ---- root digest (portable) ---------------------------------------------------
// First 16 hex digits (lower case) of SHA-256 over the UTF-8 form of root, into
// out (17 bytes, terminated). Never throws. root is a pointer that
// objects_root() returned: digests are reused by address.
void root_digest16(const char16_t *root, char out[17]);

// ---- cache root (platform) ----------------------------------------------------
// The user's home directory in UTF-8; empty when none can be named.
std::string sys_home_dir();
// True when path names an absolute path on this platform.
bool sys_is_absolute(const std::string &utf8_path);
// Creates utf8_path (every level) when missing and gives its canonical form.
// False when it cannot be created or named, with *why (the path and the
// system's reason) when why is not null.
bool sys_canonical_dir(const std::string &utf8_path, std::u16string &out, std::string *why);
// mkdir -p with mode 0700; 0 when the directory exists afterwards, -1 otherwise.
int sys_make_dirs(const char *utf8_path);
// Which entries of a root the owner check looks at: `name` at `depth` 0 (in the
// root) or 1 (in the directory `parent` of the root, one the check picked).
typedef bool (*Root_Entry_Filter)(int depth, const std::string &parent, const std::string &name);
// Checks the directory utf8_root and the entries below it that `picked` names:
// they must belong to this user. A root that others may write is tightened to
// 0700 and *notice says so. False with *why (a sentence naming the path, and the
// owner where another user owns it) when the root is refused; errno is then
// ENOENT when the root was removed meanwhile.
bool sys_check_root(const std::string &utf8_root, Root_Entry_Filter picked, std::string *why, std::string *notice);

// ---- trees walked without links (portable) -----------------------------------------
// Length of the root (in UTF-8, canonical) that utf8_path is or lies under; 0
// when it lies under none. A path under two roots (one inside the other) counts
// under the longer. Under a root, every file and directory call opens level by
// level from the root and follows no link.
size_t tree_root_length(const std::string &utf8_path);

// ---- what the portable part decides for the platform part ---------------------
// The directory that shared segments and mutexes bound to no directory belong to
// now (each directory has objects of its own); empty when none can be named. The
// pointer stays valid for the process, and the same directory gives the same one.
const char16_t *objects_root();
// How long a lock is waited for, in milliseconds (0: not at all).
unsigned lock_wait_ms();

// ---- trace sink (platform) -------------------------------------------------------
// A sink is a platform handle; sys_trace_stderr() names standard error.
intptr_t sys_trace_stderr();
// Opens utf8_path for appending lines (created 0600); sys_trace_stderr() on failure.
intptr_t sys_trace_open(const char *utf8_path);
void sys_trace_close(intptr_t sink);
// Writes n bytes; one system write for the whole line whenever the system takes it.
void sys_trace_write(intptr_t sink, const char *data, size_t n);
// The sink's prefix of one line ("<ISO time> [<pid>] <level> "), terminated, cut to size.
void sys_trace_prefix(char *buf, size_t size, int level);
// The value of an environment variable, or null.
const char *sys_getenv(const char *name);

} // namespace wqutil

#endif
