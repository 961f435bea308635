/*
 * resolve.cpp - the resolution of DOS paths, component by component
 * through the listings, into a place and the entry it names.
 *
 * Resolution starts from the deepest directory that the path shares with
 * the drive's current directory, so the walk's change into a subdirectory
 * and back costs one look-up, not a walk from the root.
 */
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/tree/tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

/* ---- resolution of DOS paths ------------------------------------------ */

int path_split(const char *path, int *drive, const char **rest) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int d = plat_cur_drive;
    const char *r = path;
    if (path[0] && path[1] == ':') {
        char c = path[0];
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        d = (c >= 'A' && c <= 'Z') ? c - 'A' : -1;
        r = path + 2;
    }
    if (!*r || d < 0 || !dos_drive_mapped(d)) {
        errno = ENOENT;
        return -1;
    }
    *drive = d;
    *rest = r;
    return 0;
}

/* One component of a DOS path, in upper case as it is looked up. */
struct path_comp {
    size_t len; /* its length in the path */
    int fits;   /* 0: longer than a DOS name, never found */
    char up[DOS_NAME_MAX + 1];
};

/* "." (dots 1) or ".." (dots 2). */
static bool comp_is_dots(const struct path_comp &c, size_t dots) {
    return c.len == dots && c.up[0] == '.' && (dots == 1 || c.up[1] == '.');
}

/* The components of a path after its drive into out (its room kept
 * between calls, so a resolution allocates no list of names); an empty
 * last one stands for a trailing backslash, or for the root itself.
 * Their count, at least 1. */
static size_t split_components(const char *rest, std::vector<struct path_comp> *out) {
    const char *p = rest;
    if (*p == '\\') ++p;
    size_t n = 0;
    for (;;) {
        const char *e = strchr(p, '\\');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (n == out->size()) out->resize(n * 2 + 16);
        struct path_comp &c = (*out)[n++];
        c.len = len;
        c.fits = len <= DOS_NAME_MAX;
        if (c.fits) {
            for (size_t i = 0; i < len; ++i)
                c.up[i] = (p[i] >= 'a' && p[i] <= 'z') ? (char)(p[i] - 'a' + 'A') : p[i];
            c.up[len] = '\0';
        } else {
            c.up[0] = '\0';
        }
        if (!e) return n;
        p = e + 1;
    }
}

/* How many leading components of the path are those of the current
 * directory, so resolution can start there (never the last component). */
static size_t shared_depth(const struct dos_place &cwd, const struct path_comp *c, size_t n) {
    size_t k = 0;
    size_t depth = place_depth(&cwd);
    while (k < depth && k + 1 < n) {
        size_t b = cwd.levels[k].dos_end + 1, e = cwd.levels[k + 1].dos_end;
        if (!c[k].fits || c[k].len != e - b) break;
        if (memcmp(cwd.dos.data() + b, c[k].up, e - b) != 0) break;
        ++k;
    }
    return k;
}

/* "." stays, ".." goes up within the drive. 1 when comp was one of them. */
static int step_dots(struct dos_place *p, const struct path_comp &comp, int *err) {
    if (comp_is_dots(comp, 1)) return 1;
    if (!comp_is_dots(comp, 2)) return 0;
    size_t depth = place_depth(p);
    if (depth == 0)
        *err = ENOENT;
    else
        place_cut(p, depth - 1);
    return 1;
}

/* Looks a name up in the listing of p; the listing stays in *l. */
static const dos_entry *lookup(const struct dos_place &p, const struct path_comp &comp,
                               enum listing_check check, dos_listing_ref *l, int *fits, int *err) {
    *fits = 1;
    if (listing_at(p, check, l) != 0) {
        *err = errno;
        return nullptr;
    }
    if (!comp.fits) {
        *fits = 0;
        return nullptr;
    }
    return listing_find(**l, comp.up);
}

/* One component on the way: ".", "..", or a directory to go into (never a
 * link, nor one the process cannot read and enter).  0 or an errno. */
static int step_into(struct dos_place *p, const struct path_comp &c, enum listing_check check) {
    int err = 0;
    if (step_dots(p, c, &err)) return err;
    dos_listing_ref l;
    int fits;
    const dos_entry *e = c.len == 0 ? nullptr : lookup(*p, c, check, &l, &fits, &err);
    if (err) return err;
    if (!e) return ENOENT;
    if (!(e->attrib & DOS_ATTR_DIR)) return ENOTDIR;
    if (e->attrib & DOS_ATTR_SYSTEM) return EACCES;
    return place_push(p, *l, *e) == 0 ? 0 : errno;
}

/* The directories of the current directory, looked up again by name from
 * the root, each checked as it is entered. */
static int step_cwd_fresh(struct dos_place *p, const struct dos_place &cwd) {
    for (size_t k = 0; k < place_depth(&cwd); ++k) {
        struct path_comp c;
        size_t b = cwd.levels[k].dos_end + 1, e = cwd.levels[k + 1].dos_end;
        c.len = e - b;
        c.fits = c.len <= DOS_NAME_MAX;
        if (!c.fits) return ENOENT; /* a DOS name never is */
        memcpy(c.up, cwd.dos.data() + b, c.len);
        c.up[c.len] = '\0';
        int err = step_into(p, c, CHECK_FRESH);
        if (err) return err;
    }
    return 0;
}

/* One resolution of the components; CHECK_FRESH checks every directory
 * on the way from the drive's root, those of the current directory too,
 * else the last one is checked as last says and the others are trusted.
 * 0 or an errno. */
static int resolve_comps(int drive, const char *rest, const struct path_comp *comps, size_t n,
                         enum listing_check last, struct dos_target *t) {
    int fresh = last == CHECK_FRESH;
    t->drive = drive;
    t->kind = TARGET_DIR;
    t->listing.reset();
    t->entry = nullptr;
    t->last[0] = '\0';
    t->last_fits = 1;
    const struct dos_place &cwd = plat_drives[drive].cwd;
    int absolute = rest[0] == '\\';
    size_t first = 0;
    int err = 0;
    if (fresh) {
        place_root(&t->dir, drive);
        if (!absolute) err = step_cwd_fresh(&t->dir, cwd);
    } else {
        /* a relative path starts in the whole current directory */
        first = absolute ? shared_depth(cwd, comps, n) : 0;
        place_prefix(&t->dir, cwd, absolute ? first : place_depth(&cwd));
    }
    enum listing_check pass = fresh ? CHECK_FRESH : CHECK_TRUSTED;
    for (size_t i = first; i + 1 < n && !err; ++i) err = step_into(&t->dir, comps[i], pass);
    if (!err) {
        const struct path_comp &c = comps[n - 1];
        if (c.len == 0 || step_dots(&t->dir, c, &err)) {
            t->kind = TARGET_DIR;
            /* the directory itself was found in a trusted listing (or is
             * the cut of one): checked as the holder of a name would be */
            dos_listing_ref l;
            if (!err && !fresh && listing_at(t->dir, last, &l) != 0) err = errno;
        } else {
            t->kind = TARGET_NAME;
            t->entry = lookup(t->dir, c, last, &t->listing, &t->last_fits, &err);
            if (t->last_fits) memcpy(t->last, c.up, c.len + 1);
        }
    }
    return err;
}

int path_resolve_as(const char *path, enum listing_check last, struct dos_target *t) {
    int drive;
    const char *rest;
    if (path_split(path, &drive, &rest) != 0) return -1;
    static std::vector<struct path_comp> room;
    size_t n = split_components(rest, &room);
    const struct path_comp *comps = room.data();
    /* ".." would step back over a directory only passed through, which
     * then is never checked: such a path is resolved afresh */
    for (size_t i = 0; i < n; ++i)
        if (comp_is_dots(comps[i], 2)) last = CHECK_FRESH;
    /* a cached directory on the way may be out of date: a path that does
     * not lead to an existing entry is looked up again with every
     * directory checked, so only what is there is ever taken as found,
     * and only what is not there as missing */
    int err = resolve_comps(drive, rest, comps, n, last, t);
    if (last != CHECK_FRESH && (err || (t->kind == TARGET_NAME && !t->entry)))
        err = resolve_comps(drive, rest, comps, n, CHECK_FRESH, t);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int path_resolve(const char *path, struct dos_target *t) {
    return path_resolve_as(path, CHECK_RECENT, t);
}

int target_dir_open(const struct dos_target *t, int flags) {
    if (t->kind == TARGET_NAME && t->listing) return place_open_as(t->dir, *t->listing, flags);
    struct stat st;
    return place_open(t->dir, flags, &st);
}

int target_entry_stat(const struct dos_target *t, int dirfd, struct stat *st) {
    if (t->kind != TARGET_NAME || !t->entry) {
        errno = ENOENT;
        return -1;
    }
    const dos_entry &e = *t->entry;
    if (SYS(fstatat)(dirfd, entry_host(*t->listing, e), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    bool was_dir = (e.attrib & DOS_ATTR_DIR) != 0;
    bool was_file = !(e.attrib & (DOS_ATTR_DIR | DOS_ATTR_SYSTEM));
    bool same = entry_shows(e, *st);
    /* a directory's entry gives the covered inode of a mount point */
    if (was_dir && st->st_dev != t->listing->dev) same = true;
    if (!same || was_dir != S_ISDIR(st->st_mode) || was_file != S_ISREG(st->st_mode)) {
        errno = ENOENT; /* not the entry the listing showed */
        return -1;
    }
    return 0;
}
