/*
 * names/names.h - the names room: 8.3 names, aliases, templates.
 *
 * Pure functions of their arguments: no state, no host call.  The lowest
 * room of the platform; it includes nothing but the seam's declarations.
 */
#ifndef UNTWINE_PLATFORM_NAMES_H
#define UNTWINE_PLATFORM_NAMES_H

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

int name_char_valid(unsigned char c);
/* 1 when name (of any case, an extension or none) names a DOS device:
 * CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9; else 0.  No file the
 * program makes or renames takes such a name. */
int dos_device_name(const char *name);
/* The alias of a host name (round 0, as dos_alias_for_host), or a further
 * one for a name whose alias another name of its directory has taken:
 * each round hashes on, so the rounds give other aliases in turn. */
void alias_of_round(const char *host_name, uint32_t round, char out[DOS_NAME_MAX + 1]);
/* ASCII upper case of src into dst (size bytes); -1 when it does not fit. */
int name_upper(const char *src, char *dst, size_t size);

enum { PATTERN_LEN = 11 }; /* 8 base + 3 extension positions */
/*
 * A search template, compiled once for a search.  One that DOS could hold
 * (a base of at most 8 and an extension of at most 3 name characters or
 * wildcards) matches an entry without an alias by its DOS name, in 11
 * positions as DOS does; an entry with an alias, and every entry for any
 * other template, is matched by its host name: the whole base before its
 * last dot and the whole extension after it, case ignored.
 */
struct dos_pattern {
    char dos[PATTERN_LEN + 1];       /* '?' for any, ' ' for the end of a field */
    bool dos_form;                   /* DOS could hold it: dos is set */
    bool every_name;                 /* both fields begin with '*' */
    bool base_star, ext_star;        /* the field ends in '*' (what follows is cut) */
    uint16_t base_len;               /* host[0..base_len): the base up to its '*' */
    uint16_t ext_off, ext_len;       /* the same for the extension */
    char host[DOS_TEMPLATE_MAX + 1]; /* the template in lower case */
};
/* -1 when the template matches nothing (empty, '\', '/' or ':', or
 * longer than any host name). */
int pattern_compile(const char *tmpl, struct dos_pattern *p);
/* An entry by its DOS name and its host name; alias: the DOS name is an
 * alias.  This runs for every entry of every search. */
int pattern_match(const struct dos_pattern &p, const char *dos_name, const char *host_name,
                  bool alias);

/* The first two bytes of a DOS name (zero past its end) as a number
 * whose order is the names' byte order. */
inline uint16_t name_head(const char *name) {
    unsigned char a = (unsigned char)name[0];
    return (uint16_t)(a << 8 | (a ? (unsigned char)name[1] : 0));
}

#endif
