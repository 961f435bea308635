/*
 * posix_names.cpp - 8.3 names, aliases of host names, DOS wildcards.
 *
 * A host name that is a valid 8.3 name shows as its upper-case form; any
 * other gets an alias that depends on the name alone (two letters, '~',
 * five characters of a hash, the extension's first three letters), so the
 * same long name has the same alias in every directory and on every run.
 */
#include "platform/posix_internal.h"

#include <cstring>

/* The characters of an 8.3 name besides letters and digits. */
static const char NAME_PUNCT[] = "!#$%&'()-@^_`{}~";

int name_char_valid(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return 1;
    return c != '\0' && strchr(NAME_PUNCT, c) != nullptr;
}

static char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

int name_upper(const char *src, char *dst, size_t size) {
    size_t n = strlen(src);
    if (size == 0 || n >= size) {
        if (size) dst[0] = '\0';
        return -1;
    }
    for (size_t i = 0; i <= n; ++i) dst[i] = upper(src[i]);
    return 0;
}

/* Count of valid name characters in s[0..n), -1 at the first other one. */
static int field_len(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!name_char_valid((unsigned char)s[i])) return -1;
    return (int)n;
}

int dos_valid_name(const char *name) {
    if (!name) return 0;
    const char *dot = strchr(name, '.');
    size_t len = strlen(name);
    size_t base = dot ? (size_t)(dot - name) : len;
    int b = field_len(name, base);
    if (b < 1 || b > 8) return 0;
    if (!dot) return 1;
    /* "NAME." has a dot but no extension: not a name DOS would store */
    int e = field_len(dot + 1, len - base - 1);
    return e >= 1 && e <= 3;
}

/* 32-bit FNV-1a over the bytes of the host name. */
static uint32_t fnv1a(const char *s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) {
        h ^= (unsigned char)*s;
        h *= 16777619u;
    }
    return h;
}

/* Appends up to max valid characters of s[0..n), upper-cased, at out+pos. */
static size_t take_valid(const char *s, size_t n, size_t max, char *out, size_t pos) {
    size_t got = 0;
    for (size_t i = 0; i < n && got < max; ++i) {
        if (name_char_valid((unsigned char)s[i])) {
            out[pos + got] = upper(s[i]);
            ++got;
        }
    }
    return got;
}

void dos_alias_for_host(const char *host_name, char out[DOS_NAME_MAX + 1]) {
    alias_of_round(host_name, 0, out);
}

void alias_of_round(const char *host_name, uint32_t round, char out[DOS_NAME_MAX + 1]) {
    static const char DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const char *name = host_name ? host_name : "";
    size_t len = strlen(name);
    /* the extension follows the last dot, unless that dot starts the name */
    const char *dot = strrchr(name, '.');
    if (dot == name) dot = nullptr;
    size_t base = dot ? (size_t)(dot - name) : len;

    size_t pos = take_valid(name, base, 2, out, 0);
    while (pos < 2) out[pos++] = '_';
    out[pos++] = '~';
    /* each further round hashes the name on from where the last one
     * ended, with the round's number: round 0 is the alias of the name
     * alone */
    uint32_t h = fnv1a(name);
    for (uint32_t r = 1; r <= round; ++r) h = (h ^ r) * 16777619u;
    uint32_t v = h % 60466176u; /* 36^5 */
    for (int i = 4; i >= 0; --i) {
        out[pos + (size_t)i] = DIGITS[v % 36];
        v /= 36;
    }
    pos += 5;
    if (dot) {
        /* an extension with no valid character gets no '.' at all */
        size_t got = take_valid(dot + 1, len - base - 1, 3, out, pos + 1);
        if (got > 0) {
            out[pos] = '.';
            pos += 1 + got;
        }
    }
    out[pos] = '\0';
}

void dos_name_for_host(const char *host_name, char out[DOS_NAME_MAX + 1]) {
    if (host_name && dos_valid_name(host_name)) {
        name_upper(host_name, out, DOS_NAME_MAX + 1);
        return;
    }
    dos_alias_for_host(host_name, out);
}

/* ---- wildcards ---------------------------------------------------------- */

/* Fills one field of width w from s[0..n): '*' turns the rest into '?',
 * characters past the width are ignored, the end of the field is ' '. */
static void fill_field(const char *s, size_t n, size_t w, char *out) {
    size_t i = 0;
    for (; i < n && i < w; ++i) {
        if (s[i] == '*') break;
        out[i] = upper(s[i]);
    }
    char pad = (i < n && i < w && s[i] == '*') ? '?' : ' ';
    for (; i < w; ++i) out[i] = pad;
}

/* Splits at the first dot into an 8-position base and 3-position extension. */
static void split_fields(const char *s, char out[PATTERN_LEN + 1]) {
    const char *dot = strchr(s, '.');
    size_t len = strlen(s);
    size_t base = dot ? (size_t)(dot - s) : len;
    fill_field(s, base, 8, out);
    if (dot)
        fill_field(dot + 1, len - base - 1, 3, out + 8);
    else
        memset(out + 8, ' ', 3);
    out[PATTERN_LEN] = '\0';
}

int pattern_compile(const char *tmpl, char pat[PATTERN_LEN + 1]) {
    if (!tmpl || !*tmpl || strpbrk(tmpl, "\\/:")) return -1;
    split_fields(tmpl, pat);
    return 0;
}

/* One pass over the name: its base against the first 8 positions, the
 * rest after its first dot against the last 3; a wildcard in the name, or
 * a field too long, never matches.  This runs for every entry of every
 * search. */
int pattern_match(const char pat[PATTERN_LEN + 1], const char *name) {
    /* "." and ".." have no extension: the first dot is their whole base */
    bool dots = name[0] == '.';
    const char *p = name;
    int i = 0;
    for (; *p && (dots || *p != '.'); ++p, ++i) {
        if (i == 8 || *p == '*' || *p == '?') return 0;
        if (pat[i] != '?' && pat[i] != upper(*p)) return 0;
    }
    for (; i < 8; ++i)
        if (pat[i] != '?' && pat[i] != ' ') return 0;
    if (*p == '.') ++p;
    for (; *p; ++p, ++i) {
        if (i == PATTERN_LEN || *p == '*' || *p == '?') return 0;
        if (pat[i] != '?' && pat[i] != upper(*p)) return 0;
    }
    for (; i < PATTERN_LEN; ++i)
        if (pat[i] != '?' && pat[i] != ' ') return 0;
    return 1;
}

int dos_wild_match(const char *tmpl, const char *name) {
    char pat[PATTERN_LEN + 1];
    if (!name || pattern_compile(tmpl, pat) != 0) return 0;
    return pattern_match(pat, name);
}
