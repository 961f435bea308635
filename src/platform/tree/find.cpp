/*
 * find.cpp - find first / find next in the current directory.
 *
 * A search holds its own reference to the listing it walks, so deleting or
 * renaming what it just found does not disturb it.  Positions 0 and 1 are
 * "." and "..", which the root does not have; entry i of the listing is
 * position i + 2.
 */
#include "platform/console/console.h"
#include "platform/tree/tree.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

enum { DOT_POSITIONS = 2 };

/* The search's snapshot and where it stands, out of its users' reach. */
struct dos_find_state {
    dos_listing_ref listing;
    int drive;        /* the drive searched */
    std::string host; /* its host directory, below the drive's root */
    size_t next;
    struct dos_pattern pat; /* the template, compiled once for the search */
    std::string tmpl;       /* the template pat was compiled from, or "" */
    int mask;
};

void dos_find_state_free::operator()(struct dos_find_state *s) const { delete s; }

int find_last_entry(const struct dos_find *f, struct found_entry *out) {
    const struct dos_find_state *s = f ? f->state.get() : nullptr;
    if (!s || !s->listing || s->next <= DOT_POSITIONS ||
        s->next - DOT_POSITIONS > s->listing->count) {
        errno = EINVAL;
        return -1;
    }
    out->listing = s->listing.get();
    out->entry = &listing_entries(*s->listing)[s->next - DOT_POSITIONS - 1];
    out->drive = s->drive;
    out->host = &s->host;
    return 0;
}

/* Hidden, system and directory entries only when their bits are asked for. */
static int mask_allows(unsigned char attrib, int mask) {
    unsigned char special = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIR;
    return (attrib & special & ~mask) == 0;
}

static void found(struct dos_find *f, const char *name, unsigned char attrib, int64_t size,
                  time_t mtime) {
    /* names here are DOS names, at most DOS_NAME_MAX; a plain bounded copy
     * (this runs once per entry of every walked directory) */
    size_t n = strnlen(name, sizeof f->name - 1);
    memcpy(f->name, name, n);
    f->name[n] = '\0';
    f->attrib = attrib;
    f->size = size;
    f->mtime = mtime;
}

int dos_find_next(struct dos_find *f) {
    brk_poll();
    struct dos_find_state *s = f ? f->state.get() : nullptr;
    if (!s || !s->listing) {
        errno = ENOENT;
        return -1;
    }
    const dos_listing &l = *s->listing;
    while (s->next < DOT_POSITIONS) {
        const char *dot = s->next == 0 ? "." : "..";
        ++s->next;
        if (mask_allows(DOS_ATTR_DIR, s->mask) && pattern_match(s->pat, dot, dot, false)) {
            found(f, dot, DOS_ATTR_DIR, 0, 0);
            return 0;
        }
    }
    while (s->next - DOT_POSITIONS < l.count) {
        const dos_entry &e = listing_entries(l)[s->next - DOT_POSITIONS];
        ++s->next;
        /* a directory the process may not enter, where the search asks
         * for those: it comes with its system bit */
        unsigned char seen = e.attrib;
        if ((s->mask & DOS_FIND_DENIED) && (e.flags & ENTRY_DENIED))
            seen &= (unsigned char)~DOS_ATTR_SYSTEM;
        if (!mask_allows(seen, s->mask)) continue;
        /* the run's own log and work files, reached by any drive or path */
        if ((e.attrib & DOS_ATTR_ARCHIVE) && own_files_any() && own_file_is(l.dev, (ino_t)e.ino))
            continue;
        char name[DOS_NAME_MAX + 1];
        entry_name(l, e, name);
        if (!s->pat.every_name &&
            !pattern_match(s->pat, name, entry_host(l, e), (e.flags & ENTRY_ALIAS) != 0))
            continue;
        /* a file's size and time are read as the search reaches it; one
         * gone since the listing was read is still in the snapshot, as it
         * would be with the status read then: it comes with 0, 0 */
        struct stat st;
        int64_t size = 0;
        time_t mtime = 0;
        if ((e.attrib & DOS_ATTR_ARCHIVE) && !(s->mask & DOS_FIND_NAMES) &&
            entry_read_status(s->drive, s->host, l, e, &st) == 0) {
            if (!mask_allows(e.attrib, s->mask)) continue; /* no longer a file */
            if (S_ISREG(st.st_mode)) {
                size = (int64_t)st.st_size;
                mtime = st.st_mtime;
            }
        }
        found(f, name, e.attrib, size, mtime);
        return 0;
    }
    /* the search is over: let the snapshot go */
    s->listing.reset();
    errno = ENOENT;
    return -1;
}

/* The template compiled into s, unless s holds it compiled already: a
 * walk searches each of its directories with the same one.  No template
 * is empty, so "" marks none held. */
static int compile_once(struct dos_find_state *s, const char *tmpl) {
    if (tmpl && *tmpl && s->tmpl == tmpl) return 0;
    s->tmpl.clear();
    if (pattern_compile(tmpl, &s->pat) != 0) return -1;
    s->tmpl.assign(tmpl);
    return 0;
}

void dos_find_end(struct dos_find *f) {
    if (f && f->state) f->state->listing.reset();
}

int dos_find_first(const char *tmpl, int mask, struct dos_find *f) {
    brk_poll();
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    if (!f->state) {
        f->state.reset(new (std::nothrow) dos_find_state);
        if (!f->state) {
            errno = ENOMEM;
            return -1;
        }
    }
    struct dos_find_state *s = f->state.get();
    s->listing.reset();
    f->name[0] = '\0';
    f->attrib = 0;
    f->size = 0;
    f->mtime = 0;
    s->mask = mask;
    /* "*.*" and its kind match every DOS name and every host name, so
     * that the entries need not be compared (pat.every_name) */
    if (compile_once(s, tmpl) != 0) {
        errno = ENOENT;
        return -1;
    }
    if (!dos_drive_mapped(plat_cur_drive)) {
        errno = ENOENT;
        return -1;
    }
    const struct dos_place &cwd = plat_drives[plat_cur_drive].cwd;
    dos_listing_ref l;
    if (listing_at(cwd, CHECK_RECENT, &l) != 0) return -1;
    s->listing = l;
    s->drive = plat_cur_drive;
    s->host = cwd.host;
    s->next = place_depth(&cwd) == 0 ? DOT_POSITIONS : 0;
    return dos_find_next(f);
}
