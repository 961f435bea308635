/*
 * walkdir.cpp - the walk's way down and back.
 *
 * A walk goes down into the directories its search of the current
 * directory finds, and back up again.  Each directory on the way is held
 * open: the next one is opened from it by its host name (one name for the
 * kernel to look up, not the path from the root) and checked to be the
 * entry the listing showed, and the way back up is a close, no look-up at
 * all.  The directories on the way stay the very ones the walk listed,
 * whatever another user renames meanwhile.  What changes a file never
 * comes this way: every action resolves its path afresh from the root.
 */
#include "platform/ahead/ahead.h"
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cassert>
#include <cerrno>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

/* fd_slot of a listing whose descriptor the walk lends it, in no ring slot */
static const uint32_t HELD_SLOT = UINT32_MAX;

struct held_dir {
    dos_listing_ref l;
    struct dir_handle *dh; /* kept by the walk */
    int fd;                /* dh's */
    bool lent;             /* dh is also the listing's, for status reads */
    size_t depth;          /* of the place it was held for */
    struct dir_id id;      /* that place's identity at this depth */
    uint32_t ahead;        /* the next of its entries to read ahead */
    std::string order;     /* its place in the walk, for the helpers */
};
static std::vector<held_dir> g_held;
static int g_held_drive = -1;

/* How deep the way is held: a quarter of the descriptors the process may
 * open, at most 256 levels.  Below that the walk goes by path, as it does
 * wherever holding is not possible. */
static size_t held_max(void) {
    static size_t max;
    if (!max) max = open_files_part(4, 256);
    return max;
}

/* Lets go of a directory the walk kept (opened or took from a helper),
 * which the helpers may be reading below. */
static void let_go_entered(struct dir_handle *dh) {
    ahead_let_go(dh);
    dir_handle_let_go(dh);
}

static void held_pop(void) {
    held_dir &h = g_held.back();
    dos_listing *m = const_cast<dos_listing *>(h.l.get());
    if (h.lent) {
        /* handed to the descriptors kept for status reads, as a read by
         * path would have left it */
        m->fd_handle = nullptr;
        if (listing_has_files(*m)) {
            ahead_let_go(h.dh); /* what was read below it is not taken now */
            dirfd_keep_handle(*m, h.dh);
        } else {
            let_go_entered(h.dh);
        }
    } else {
        let_go_entered(h.dh);
    }
    g_held.pop_back();
}

void walk_held_reset(void) {
    while (!g_held.empty()) held_pop();
    g_held_drive = -1;
}

/* The held directories are the current directory and those above it:
 * the same drive, and the place's identity at each held depth. */
static bool held_matches(const struct dos_place &cwd) {
    if (g_held.empty() || g_held_drive != cwd.drive) return false;
    if (g_held.back().depth != place_depth(&cwd)) return false;
    for (const held_dir &h : g_held) {
        const struct dir_id &id = cwd.levels[h.depth].id;
        if (!same_entry(id, h.id)) return false;
    }
    return true;
}

static int held_push(const struct dos_place &p, const dos_listing_ref &l, struct dir_handle *dh,
                     std::string order) {
    held_dir h;
    h.order = std::move(order);
    h.depth = place_depth(&p);
    h.id = p.levels[h.depth].id;
    h.lent = false;
    h.ahead = 0;
    dos_listing *m = const_cast<dos_listing *>(l.get());
    if (listing_fd(*m) < 0) {
        m->fd_handle = dh;
        m->fd_slot = HELD_SLOT;
        h.lent = true;
    }
    h.l = l;
    h.dh = dh;
    h.fd = dh->fd;
    g_held.push_back(std::move(h));
    return 0;
}

/* The current directory itself, to start the way down from: opened
 * beneath the root and checked to be the directory the search listed. */
static int hold_cwd(const struct dos_place &cwd, const dos_listing &searched) {
    /* what is held from here on, the tree lets go of when it must */
    tree_on_let_go(walk_held_reset);
    walk_held_reset();
    int fd = place_open_as(cwd, searched, O_RDONLY);
    if (fd < 0) return -1;
    struct dir_handle *dh = dir_handle_new(fd);
    if (!dh) return -1;
    dos_listing_ref l(&searched);
    g_held_drive = cwd.drive;
    return held_push(cwd, l, dh, std::string());
}

bool walk_enters(const dos_entry &e) {
    return (e.attrib & (DOS_ATTR_DIR | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM)) == DOS_ATTR_DIR;
}

/* Gives the helpers the directories the walk enters next: those of the
 * deepest held directory first, in their order, then those of the
 * directories above it, as far as the window has room.  The helpers go on
 * down from each by themselves; what they queued already is not asked
 * again. */
static void read_ahead(void) {
    int room = ahead_room(AHEAD_DIR);
    if (room <= 0) return;
    std::string order;
    bool full = false;
    for (size_t k = g_held.size(); k-- > 0 && room > 0 && !full;) {
        held_dir &h = g_held[k];
        const dos_listing &l = *h.l;
        for (; h.ahead < l.count && room > 0; ++h.ahead) {
            const dos_entry &e = listing_entries(l)[h.ahead];
            if (!walk_enters(e)) continue;
            order = h.order;
            ahead_order_append(order, h.ahead);
            if (ahead_dir(h.dh, order, entry_host(l, e)) != 0) {
                full = true;
                break;
            }
            --room;
        }
    }
    /* a helper asleep is woken for what was queued, the window full or not */
    ahead_kick();
}

/* Opens the entry e of the held current directory from its descriptor. */
static int open_entry(const dos_listing &l, const dos_entry &e) {
    int fd = open_subdir(g_held.back().fd, entry_host(l, e));
    if (fd < 0 && errno == EMFILE && dirfd_shed() > 0)
        fd = open_subdir(g_held.back().fd, entry_host(l, e));
    return fd;
}

/* What a helper read ahead for the entry e of the held current directory
 * is taken only while the name leads to that very directory now and its
 * status shows no change since the read: as a read now would find it, at
 * one status read.  Else it is given back (false).  A read less than
 * RECHECK_NS ago, in a directory itself checked as recently, neither read
 * while it changed, is taken as the cache takes a listing checked that
 * recently, with no status read: as a look-up now would find them both. */
static bool still_as_read(const dos_listing &l, const dos_entry &e, struct ahead_dir_result *r) {
    struct stat now;
    long long mono = mono_ns();
    if (!l.racy && !r->read->racy && mono - l.checked < RECHECK_NS && mono - r->mono < RECHECK_NS)
        return true;
    bool same = SYS(fstatat)(g_held.back().fd, entry_host(l, e), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_entry(now, r->st) && stamp_ns(now.st_mtim) == stamp_ns(r->st.st_mtim) &&
                stamp_ns(now.st_ctim) == stamp_ns(r->st.st_ctim);
    if (same) {
        r->st = now;
        r->mono = mono;
        return true;
    }
    let_go_entered(r->own);
    free(r->read);
    return false;
}

/* Enters the entry e of the held current directory, checked as a look-up
 * by path checks it, and makes it the current directory: what a helper
 * read ahead for it while fresh, else opened and read now. */
static int enter_entry(struct dos_place *cwd, const dos_listing &l, const dos_entry &e) {
    if (g_held.size() >= held_max()) {
        errno = EMFILE;
        return -1;
    }
    /* the walk is past the entries before e and in e itself: none of
     * them is read ahead from here on */
    uint32_t at = (uint32_t)(&e - listing_entries(l));
    if (g_held.back().ahead <= at) g_held.back().ahead = at + 1;
    struct ahead_dir_result ahead;
    bool took = ahead_take_dir(g_held.back().dh, entry_host(l, e), &ahead) == 0 &&
                still_as_read(l, e, &ahead);
    struct dir_handle *dh = took ? ahead.own : nullptr;
    assert(!took || dh); /* a directory taken comes with its handle */
    int fd = dh ? dh->fd : open_entry(l, e);
    size_t depth = place_depth(cwd);
    std::string order;
    if (ahead_threads() > 1) {
        order = g_held.back().order;
        ahead_order_append(order, at);
    }
    if (place_push(cwd, l, e) != 0) {
        if (dh)
            let_go_entered(dh);
        else if (fd >= 0)
            SYS(close)(fd);
        if (took) free(ahead.read);
        return -1;
    }
    struct stat st;
    dos_listing_ref sub;
    int r;
    if (took) {
        r = place_check_status(*cwd, ahead.st);
        if (r == 0)
            r = listing_adopt(*cwd, fd, ahead.st, ahead.mono, ahead.read, &sub);
        else
            free(ahead.read);
    } else {
        fd = place_check_open(*cwd, fd, &st);
        if (fd >= 0) dh = dir_handle_new(fd);
        r = !dh ? -1 : listing_adopt(*cwd, fd, st, mono_ns(), nullptr, &sub);
    }
    if (r != 0) {
        int err = errno;
        if (dh) let_go_entered(dh);
        place_cut(cwd, depth);
        errno = err;
        return -1;
    }
    held_push(*cwd, sub, dh, std::move(order));
    /* what the helper went on down into from it is not asked again */
    if (took) g_held.back().ahead = ahead.down;
    read_ahead();
    return 0;
}

/* The way of any other change of directory, by the found one's path. */
static int chdir_by_path(const struct dos_place &cwd, const char *name) {
    std::string path = place_dos(&cwd);
    if (path.size() > 1) path += '\\';
    path += name;
    return dos_chdir(path.c_str());
}

int dos_chdir_found(const struct dos_find *f) {
    brk_poll();
    struct found_entry fe;
    if (find_last_entry(f, &fe) != 0) return -1;
    if (fe.drive != plat_cur_drive) {
        errno = EINVAL;
        return -1;
    }
    const dos_listing &l = *fe.listing;
    const dos_entry &e = *fe.entry;
    if (!(e.attrib & DOS_ATTR_DIR)) {
        errno = ENOTDIR;
        return -1;
    }
    if (e.attrib & DOS_ATTR_SYSTEM) {
        errno = EACCES;
        return -1;
    }
    struct dos_place *cwd = &plat_drives[fe.drive].cwd;
    /* the search must be of the current directory, held or to be held;
     * anything else, or an entry that is no longer what the listing
     * showed, goes by path, checked from the root as any change of
     * directory is */
    if (cwd->host != *fe.host) return chdir_by_path(*cwd, f->name);
    int held = held_matches(*cwd);
    if (held && !same_entry(*g_held.back().l, l)) return chdir_by_path(*cwd, f->name);
    if (!held && hold_cwd(*cwd, l) != 0) return chdir_by_path(*cwd, f->name);
    if (enter_entry(cwd, l, e) == 0) return 0;
    return chdir_by_path(*cwd, f->name);
}

int dos_chdir_back(void) {
    brk_poll();
    struct dos_place *cwd = &plat_drives[plat_cur_drive].cwd;
    if (g_held.size() < 2 || !held_matches(*cwd)) {
        errno = ENOENT;
        return -1;
    }
    held_pop();
    place_cut(cwd, g_held.back().depth);
    return 0;
}
