/*
 * names.cpp - 8.3 names, aliases of host names, DOS wildcards.
 *
 * A host name that is a valid 8.3 name shows as its upper-case form; any
 * other gets an alias that depends on the name alone (two letters, '~',
 * five characters of a hash, the extension's first three letters), so the
 * same long name has the same alias in every directory and on every run.
 * A template matches an 8.3 entry by its DOS name, and an entry with an
 * alias by the host name it stands for, so that what the user sees is
 * what a template finds.
 */
#include "platform/names/names.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <climits>
#include <cstring>

/* The characters of an 8.3 name besides letters and digits. */
static constexpr char NAME_PUNCT[] = "!#$%&'()-@^_`{}~";

/* Which bytes an 8.3 name may hold, one entry per byte: every name of
 * every listing and record is checked, so a look-up, not a search. */
struct name_char_table {
    bool valid[256];
};

static constexpr name_char_table make_name_chars(void) {
    name_char_table t{};
    for (int c = 0; c < 256; ++c)
        t.valid[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    for (const char *p = NAME_PUNCT; *p; ++p) t.valid[(unsigned char)*p] = true;
    return t;
}

static constexpr name_char_table NAME_CHARS = make_name_chars();
static_assert(!NAME_CHARS.valid[0] && !NAME_CHARS.valid['.'] && NAME_CHARS.valid['~'],
              "the end and the dot are no name characters");

int name_char_valid(unsigned char c) { return NAME_CHARS.valid[c]; }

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

/* The count of name characters at s, at most max + 1: one more than a
 * field may hold tells that it is too long, however long the rest. */
static size_t field_run(const char *s, size_t max) {
    size_t n = 0;
    while (n <= max && NAME_CHARS.valid[(unsigned char)s[n]]) ++n;
    return n;
}

/* One pass, stopping past the ninth character: a long host name is not
 * read to its end to be refused. */
int dos_valid_name(const char *name) {
    if (!name) return 0;
    size_t b = field_run(name, 8);
    if (b < 1 || b > 8) return 0;
    if (name[b] == '\0') return 1;
    if (name[b] != '.') return 0;
    /* "NAME." has a dot but no extension: not a name DOS would store */
    const char *ext = name + b + 1;
    size_t e = field_run(ext, 3);
    return e >= 1 && e <= 3 && ext[e] == '\0';
}

/* 32-bit FNV-1a over the bytes of the host name, ASCII letters taken in
 * lower case: names equal but for case are one name, as 8.3 names are, so
 * they get one alias (two of them in one directory are kept apart as any
 * two names sharing an alias are). */
static uint32_t fnv1a(const char *s) {
    uint32_t h = 2166136261u;
    for (; *s; ++s) {
        unsigned char c = (unsigned char)*s;
        h ^= (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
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

int dos_device_name(const char *name) {
    /* the base alone names the device: CON and CON.TXT alike */
    static const char *const DEVICES[] = {"CON", "PRN", "AUX", "NUL"};
    char base[DOS_NAME_MAX + 1];
    size_t n = 0;
    for (; name[n] && name[n] != '.' && n < DOS_NAME_MAX; ++n) base[n] = upper(name[n]);
    base[n] = '\0';
    for (const char *d : DEVICES)
        if (strcmp(base, d) == 0) return 1;
    /* COM1 to COM9 and LPT1 to LPT9 */
    return n == 4 && (memcmp(base, "COM", 3) == 0 || memcmp(base, "LPT", 3) == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

void dos_name_for_host(const char *host_name, char out[DOS_NAME_MAX + 1]) {
    if (host_name && dos_valid_name(host_name)) {
        name_upper(host_name, out, DOS_NAME_MAX + 1);
        return;
    }
    dos_alias_for_host(host_name, out);
}

/* ---- wildcards ---------------------------------------------------------- */

static_assert(DOS_TEMPLATE_MAX == NAME_MAX, "a template as long as a host name");

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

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

/* Whether DOS could hold the template: at most one dot, a base of at most
 * 8 and an extension of at most 3, each a name character or a wildcard. */
static bool dos_form(const char *t, size_t len) {
    const char *dot = strchr(t, '.');
    if (dot && strchr(dot + 1, '.')) return false;
    size_t base = dot ? (size_t)(dot - t) : len;
    if (base > 8 || (dot && len - base - 1 > 3)) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)t[i];
        if (i != base && c != '*' && c != '?' && !name_char_valid(c)) return false;
    }
    return true;
}

/* One field t[from..end) of the template as the host names are matched:
 * its length up to a '*', which takes the rest. */
static void host_field(const char *t, size_t from, size_t end, uint16_t *len, bool *star) {
    const char *s = (const char *)memchr(t + from, '*', end - from);
    *star = s != nullptr;
    *len = (uint16_t)((s ? (size_t)(s - t) : end) - from);
}

int pattern_compile(const char *tmpl, struct dos_pattern *p) {
    if (!tmpl || !*tmpl || strpbrk(tmpl, "\\/:")) return -1;
    size_t len = strlen(tmpl);
    /* no host name is longer, and the compiled form has room for no more */
    if (len > DOS_TEMPLATE_MAX) return -1;
    p->dos_form = dos_form(tmpl, len);
    if (p->dos_form) split_fields(tmpl, p->dos);
    for (size_t i = 0; i < len; ++i) p->host[i] = lower(tmpl[i]);
    p->host[len] = '\0';
    /* split as a host name is, at the last dot, so a name is its own
     * template */
    const char *dot = strrchr(p->host, '.');
    size_t base = dot ? (size_t)(dot - p->host) : len;
    host_field(p->host, 0, base, &p->base_len, &p->base_star);
    p->ext_off = (uint16_t)(dot ? base + 1 : len);
    host_field(p->host, p->ext_off, len, &p->ext_len, &p->ext_star);
    /* "*.*" and its kind: every DOS name and every host name */
    p->every_name = p->base_star && p->base_len == 0 && p->ext_star && p->ext_len == 0;
    return 0;
}

/* One pass over the name: its base against the first 8 positions, the
 * rest after its first dot against the last 3; a wildcard in the name, or
 * a field too long, never matches. */
static int dos_match(const char pat[PATTERN_LEN + 1], const char *name) {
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

/* A field n[0..nn) of a host name against t[0..tn) of the template, in
 * lower case: '?' takes any character or the end, the template's end
 * must meet the name's unless a '*' (star) took the rest. */
static bool host_field_match(const char *t, size_t tn, bool star, const char *n, size_t nn) {
    for (size_t i = 0; i < tn; ++i) {
        if (t[i] == '?') continue;
        if (i >= nn || t[i] != lower(n[i])) return false;
    }
    return star || nn <= tn;
}

/* The whole base before the last dot and the whole extension after it,
 * nothing cut to 8 and 3. */
static int host_match(const struct dos_pattern &p, const char *name) {
    size_t len = strlen(name);
    /* "." and ".." have no extension, as in DOS */
    bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    const char *dot = dots ? nullptr : strrchr(name, '.');
    size_t base = dot ? (size_t)(dot - name) : len;
    size_t ext = dot ? len - base - 1 : 0;
    return host_field_match(p.host, p.base_len, p.base_star, name, base) &&
           host_field_match(p.host + p.ext_off, p.ext_len, p.ext_star, name + len - ext, ext);
}

int pattern_match(const struct dos_pattern &p, const char *dos_name, const char *host_name,
                  bool alias) {
    /* an 8.3 entry shows as its host name: matched as DOS shows it */
    if (p.dos_form && !alias) return dos_match(p.dos, dos_name);
    return host_match(p, host_name);
}

int dos_wild_match(const char *tmpl, const char *name) {
    struct dos_pattern p;
    if (!name || pattern_compile(tmpl, &p) != 0) return 0;
    /* the name as a search shows it when nothing of its directory collides */
    bool dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    bool alias = !dots && !dos_valid_name(name);
    char dos[DOS_NAME_MAX + 1];
    if (alias)
        dos_alias_for_host(name, dos);
    else
        name_upper(name, dos, sizeof dos);
    return pattern_match(p, dos, name, alias);
}
