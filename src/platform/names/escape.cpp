/*
 * escape.cpp - host names and texts as the console shows them: control
 * bytes and bytes of no valid UTF-8 as \xNN.
 */
#include "platform/names/names.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cstdint>
#include <cstring>
#include <string>

/* The length of the valid UTF-8 sequence at s (n bytes left), or 0. */
static size_t utf8_length(const unsigned char *s, size_t n) {
    unsigned char c = s[0];
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((s[i] & 0xC0) != 0x80) return 0;
    /* no overlong forms, surrogates or values past U+10FFFF */
    uint32_t v = len == 1 ? c : c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) v = v << 6 | (s[i] & 0x3F);
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return len;
}

/* The count of bytes from s[0] on, of n, that show as they are: printable
 * ASCII but an escaped backslash.  Paths are mostly such bytes, and a run
 * of them is appended at once. */
static size_t plain_run(const unsigned char *s, size_t n, bool backslash) {
    size_t i = 0;
    while (i < n && s[i] >= 0x20 && s[i] < 0x7F && !(s[i] == '\\' && backslash)) ++i;
    return i;
}

/* Control bytes and bytes of no valid UTF-8 sequence as \xNN; a
 * backslash doubled when backslash is set, so that an escape shown is
 * never a name's own text. */
static void escape_into(const char *s, bool backslash, std::string *out) {
    static const char HEX[] = "0123456789abcdef";
    out->clear();
    const unsigned char *p = (const unsigned char *)s;
    size_t n = strlen(s);
    out->reserve(n);
    for (size_t i = 0; i < n;) {
        size_t plain = plain_run(p + i, n - i, backslash);
        out->append(s + i, plain);
        i += plain;
        if (i == n) break;
        size_t len = p[i] < 0x20 || p[i] == 0x7F ? 0 : utf8_length(p + i, n - i);
        if (len == 0) {
            /* a control byte or a byte of no valid sequence */
            out->append("\\x");
            out->push_back(HEX[p[i] >> 4]);
            out->push_back(HEX[p[i] & 0xF]);
            ++i;
        } else if (p[i] == '\\' && backslash) {
            out->append("\\\\");
            ++i;
        } else {
            out->append((const char *)p + i, len);
            i += len;
        }
    }
}

void dos_escape_host(const char *s, std::string *out) { escape_into(s, true, out); }

void dos_escape_text(const char *s, std::string *out) { escape_into(s, false, out); }
