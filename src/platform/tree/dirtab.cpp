/*
 * dirtab.cpp - the table of the directories a command listed,
 * numbered as the command numbers them (dos_dir_listed): for each its
 * parent, its host name and its identity, so that what was shown is what
 * is acted on.
 *
 * Kept as a tree in blocks that never move: 32 bytes and the name per
 * directory.  A copy's status reaches its directory from the nearest one
 * whose descriptor the listing cache keeps (or the drive's root), each
 * step one name opened without following a link and checked to be the
 * directory listed; an action checks every step from the drive's root.
 * The host path a helper reads a status under is put together from the
 * same tree.  A directory's identity is the one its read found (a mount
 * point's mounted root, not the covered directory its parent's entry
 * names), where the cache knew it; else the entry's, checked as a place's
 * is.  Main thread only.
 */
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/tree/tree.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

enum : uint32_t {
    DIRS_PER_BLOCK = 4096,
    NAMES_BLOCK = 64 * 1024,
    /* a reference: below BASE_OF a number the command gave; from BASE_OF
     * a directory above the first one listed (or on a way the command
     * skipped), which has no number of the command's; ROOT_OF + a drive
     * is that drive's root, opened once at start */
    BASE_OF = 0x80000000u,
    ROOT_OF = UINT32_MAX - DOS_DRIVES,
    NO_DRIVE = 0xFF
};

enum : uint8_t {
    TD_SHOWN = 1 /* the identity its parent's entry showed: a mount point's
                    entry names the covered directory, so only another
                    inode of the same device tells another directory */
};

struct table_dir {
    uint64_t dev, ino;
    uint32_t parent;
    uint32_t name; /* its host name's block and place in it, ended by a NUL;
                      an empty name: the parent itself (the drive's root) */
    uint32_t generation;
    uint8_t drive; /* NO_DRIVE: never listed, or no memory for it */
    uint8_t flags;
};
static_assert(sizeof(table_dir) == 32, "a directory's cost in the table");

/* Tables of plain pointers, reachable to the exit as the cache's are */
static table_dir **g_dir_blocks;
static size_t g_dir_block_count;
static char **g_name_blocks;
static size_t g_name_block_count;
static uint32_t g_count;     /* numbers given, from 0 */
static uint32_t g_name_used; /* in the last name block */
static std::vector<table_dir> g_base;

/* The directories of the place listed last, by depth (1 to its depth):
 * the next place shares the ones of its way there. */
struct way_level {
    uint32_t ref;
    uint32_t host_end;
    struct dir_id id;
};
static std::vector<way_level> g_way;
static std::string g_way_host;
static int g_way_drive = -1;

/* Adds block to the table *blocks of *count: 0, or -1 with no memory. */
template <typename T> static int block_add(T ***blocks, size_t *count, T *block) {
    /* a table of pointers, as meant */
    size_t bytes = (*count + 1) * sizeof(T *);  // NOLINT(bugprone-sizeof-expression)
    T **grown = (T **)SYS(realloc)(*blocks, bytes);
    if (!grown) return -1;
    grown[(*count)++] = block;
    *blocks = grown;
    return 0;
}

static table_dir *scan_at(uint32_t n) {
    return &g_dir_blocks[n / DIRS_PER_BLOCK][n % DIRS_PER_BLOCK];
}

/* The directory a reference names, nullptr for a root or none. */
static const table_dir *dir_of(uint32_t ref) {
    if (ref < BASE_OF) return ref < g_count ? scan_at(ref) : nullptr;
    if (ref < ROOT_OF) return ref - BASE_OF < g_base.size() ? &g_base[ref - BASE_OF] : nullptr;
    return nullptr;
}

static const char *name_at(uint32_t at) {
    return g_name_blocks[at / NAMES_BLOCK] + at % NAMES_BLOCK;
}

/* Room for a name: where it goes, or -1 with no memory. */
static int64_t name_room(size_t len) {
    if (g_name_block_count == 0 || g_name_used + len > NAMES_BLOCK) {
        if (g_name_block_count >= UINT32_MAX / NAMES_BLOCK) return -1;
        char *b = (char *)SYS(malloc)(NAMES_BLOCK);
        if (!b || block_add(&g_name_blocks, &g_name_block_count, b) != 0) {
            free(b);
            return -1;
        }
        g_name_used = 0;
    }
    int64_t at = (int64_t)(g_name_block_count - 1) * NAMES_BLOCK + g_name_used;
    g_name_used += (uint32_t)len;
    return at;
}

/* Room for the command's number n (and every one before it): 0, or -1
 * with no memory.  A number skipped stays unusable. */
static int scan_room(uint32_t n) {
    while (n / DIRS_PER_BLOCK >= g_dir_block_count) {
        table_dir *b = (table_dir *)SYS(malloc)(DIRS_PER_BLOCK * sizeof(table_dir));
        if (!b || block_add(&g_dir_blocks, &g_dir_block_count, b) != 0) {
            free(b);
            return -1;
        }
    }
    for (; g_count <= n; ++g_count) scan_at(g_count)->drive = NO_DRIVE;
    return 0;
}

/* The identity to hold a directory of the place to: the one its read
 * found where the cache knows it, else the one its entry showed. */
static void identity_of(const struct dir_id &shown, table_dir *d) {
    const dos_listing *l = listing_cached(shown);
    d->dev = (uint64_t)(l ? l->dev : shown.dev);
    d->ino = (uint64_t)(l ? l->ino : shown.ino);
    d->flags = l ? 0 : TD_SHOWN;
}

/* Fills d for level k of p under parent: 0, or -1 with no memory. */
static int dir_fill(table_dir *d, const struct dos_place &p, size_t k, uint32_t parent) {
    uint32_t from = k == 0 ? 0 : p.levels[k - 1].host_end + (k > 1 ? 1 : 0);
    uint32_t len = k == 0 ? 0 : p.levels[k].host_end - from;
    if (len > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int64_t at = name_room(len + 1);
    if (at < 0) {
        errno = ENOMEM;
        return -1;
    }
    char *to = g_name_blocks[(size_t)at / NAMES_BLOCK] + at % NAMES_BLOCK;
    memcpy(to, p.host.data() + from, len);
    to[len] = '\0';
    identity_of(p.levels[k].id, d);
    d->parent = parent;
    d->name = (uint32_t)at;
    d->generation = listing_generation();
    d->drive = (uint8_t)p.drive;
    return 0;
}

/* Whether level k of p is the directory of the way listed last, by its
 * identity and the length of its path; its names are compared apart. */
static bool way_shares(const struct dos_place &p, size_t k) {
    if (k > g_way.size()) return false;
    const way_level &w = g_way[k - 1];
    const place_level &l = p.levels[k];
    return same_entry(w.id, l.id) && w.host_end == l.host_end;
}

/* How many levels of p the way listed last shares: the paths of nested
 * directories nest, so one comparison of the deepest one's path tells
 * (a deep tree is not compared over and over at every level). */
static size_t way_shared(const struct dos_place &p) {
    size_t depth = place_depth(&p), k = 0;
    while (k < depth && way_shares(p, k + 1)) ++k;
    while (k > 0) {
        uint32_t end = p.levels[k].host_end;
        if (g_way_host.compare(0, end, p.host, 0, end) == 0) break;
        --k;
    }
    return k;
}

static void kept_forget(void);

void dirtab_reset(void) {
    kept_forget();
    for (size_t i = 0; i < g_dir_block_count; ++i) free(g_dir_blocks[i]);
    for (size_t i = 0; i < g_name_block_count; ++i) free(g_name_blocks[i]);
    free(g_dir_blocks);
    free(g_name_blocks);
    g_dir_blocks = nullptr;
    g_name_blocks = nullptr;
    g_dir_block_count = 0;
    g_name_block_count = 0;
    g_count = 0;
    g_name_used = 0;
    g_base.clear();
    g_base.shrink_to_fit();
    g_way.clear();
    g_way_host.clear();
    g_way_drive = -1;
}

int dos_dir_listed(int32_t number) {
    if (number < 0) {
        errno = EINVAL;
        return -1;
    }
    if (number == 0) dirtab_reset();
    const struct dos_place &p = plat_drives[plat_cur_drive].cwd;
    if (!dos_drive_mapped(plat_cur_drive) || p.levels_used == 0) {
        errno = ENOENT;
        return -1;
    }
    if (scan_room((uint32_t)number) != 0) {
        errno = ENOMEM;
        return -1;
    }
    size_t depth = place_depth(&p);
    if (p.drive != g_way_drive) g_way.clear();
    g_way_drive = p.drive;
    size_t k = way_shared(p);
    if (k == depth && depth > 0) --k; /* the directory itself is listed again */
    g_way.resize(k);
    table_dir *d = scan_at((uint32_t)number);
    d->drive = NO_DRIVE;
    /* the levels between the last shared one and the directory: above the
     * first directory listed, or on a way the command did not list */
    for (size_t j = k + 1; j < depth; ++j) {
        uint32_t parent = j > 1 ? g_way[j - 2].ref : ROOT_OF + (uint32_t)p.drive;
        table_dir b;
        if (g_base.size() >= ROOT_OF - BASE_OF || dir_fill(&b, p, j, parent) != 0) {
            g_way.clear(); /* nothing half made is shared */
            return -1;
        }
        g_base.push_back(b);
        g_way.push_back(
            {BASE_OF + (uint32_t)(g_base.size() - 1), p.levels[j].host_end, p.levels[j].id});
    }
    uint32_t parent = depth > 1 ? g_way[depth - 2].ref : ROOT_OF + (uint32_t)p.drive;
    if (dir_fill(d, p, depth, parent) != 0) {
        g_way.clear();
        return -1;
    }
    if (depth > 0)
        g_way.push_back({(uint32_t)number, p.levels[depth].host_end, p.levels[depth].id});
    g_way_host.assign(p.host);
    return 0;
}

/* The directory number stands for; nullptr when it has none: ENOENT for
 * a number never given, ENOMEM for one the table could not hold. */
static const table_dir *listed(int32_t number) {
    const table_dir *d = number >= 0 ? dir_of((uint32_t)number) : nullptr;
    if (!d || d->drive == NO_DRIVE) {
        errno = d ? ENOMEM : ENOENT;
        return nullptr;
    }
    return d;
}

int dirtab_id(int32_t number, struct dir_id *id, uint32_t *generation, int *drive) {
    const table_dir *d = listed(number);
    if (!d) return -1;
    id->dev = (dev_t)d->dev;
    id->ino = (ino_t)d->ino;
    *generation = d->generation;
    *drive = d->drive;
    return 0;
}

int dirtab_host(int32_t number, int drive, std::string *out) {
    const table_dir *d = listed(number);
    if (!d || d->drive != drive) {
        errno = ENOENT;
        return -1;
    }
    size_t len = 0;
    uint32_t r = (uint32_t)number;
    for (const table_dir *e; (e = dir_of(r)) != nullptr; r = e->parent) {
        size_t l = strlen(name_at(e->name));
        if (l) len += l + 1;
    }
    if (r != ROOT_OF + (uint32_t)drive) {
        errno = ENOENT;
        return -1;
    }
    out->resize(len ? len - 1 : 0);
    size_t end = out->size();
    r = (uint32_t)number;
    for (const table_dir *e; (e = dir_of(r)) != nullptr; r = e->parent) {
        const char *name = name_at(e->name);
        size_t l = strlen(name);
        if (l == 0) continue;
        end -= l;
        memcpy(&(*out)[end], name, l);
        if (end > 0) (*out)[--end] = '/';
    }
    return 0;
}

/* Whether the directory of identity now is d as listed. */
static bool is_listed(const table_dir &d, const entry_id &now) {
    if (same_entry(now, d)) return true;
    return (d.flags & TD_SHOWN) && now.dev != d.dev;
}

bool dirtab_matches(int32_t number, dev_t dev, ino_t ino) {
    const table_dir *d = listed(number);
    return d && is_listed(*d, entry_id{(uint64_t)dev, (uint64_t)ino});
}

/* The references from number up to (not including) its drive's root,
 * deepest first, into way (its room kept between calls). */
static void chain_of(int32_t number, std::vector<uint32_t> *way) {
    way->clear();
    for (uint32_t r = (uint32_t)number; dir_of(r) != nullptr; r = dir_of(r)->parent)
        way->push_back(r);
}

/* A directory listed is gone from its name, or another stands there:
 * the listings cached, and the descriptors kept with them, may show
 * directories under names they no longer have, so none is trusted any
 * more and the next listing of a group reads what its paths lead to now.
 * -1 with errno as it was. */
static int tree_changed(void) {
    int e = errno;
    if (e == DOS_ECHANGED || e == ENOENT) listing_drop_all();
    errno = e;
    return -1;
}

/* One step down: the directory d below the open directory from (the
 * same one for an empty name), opened with flags and checked.  The new
 * descriptor, or -1: DOS_ECHANGED when another directory, or a link or
 * no directory at all, stands under its name. */
static int step_down(int from, const table_dir &d, int flags, struct stat *st) {
    const char *name = name_at(d.name);
    int fd;
    do {
        fd = SYS(openat)(from, *name ? name : ".", flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) errno = DOS_ECHANGED;
        return tree_changed();
    }
    owned_fd owned(fd);
    if (SYS(fstat)(fd, st) != 0) return -1;
    if (!is_listed(d, entry_of(*st))) {
        errno = DOS_ECHANGED;
        return tree_changed();
    }
    return owned.release();
}

/* Opens the chain way (deepest first) from the open directory start
 * (borrowed), its first `from` entries below the start: the last one
 * with flags, those on the way as paths. */
static int open_chain(int start, const std::vector<uint32_t> &way, size_t from, int flags,
                      struct stat *st) {
    int fd = start;
    for (size_t i = from; i-- > 0;) {
        int next = step_down(fd, *dir_of(way[i]), i == 0 ? flags : O_PATH, st);
        if (fd != start) close_keep_errno(fd);
        if (next < 0) return -1;
        fd = next;
    }
    assert(fd != start || from == 0);
    return fd;
}

/* The descriptors (O_PATH) of the directories on the way down to the last
 * one opened checked, top first, below its drive's root: the next check of
 * a directory on the same way looks each of them up again by one status of
 * its name in the one above (the check step_down makes, without an open),
 * and opens only what differs.  Only the top chain_kept() are kept: as
 * deep as the trees of most users go (CHAIN_KEPT), where the limit of
 * open files leaves a sixteenth of it for them, and 8 at least, so that a
 * small limit is not spent on a deep tree's way. */
enum { CHAIN_KEPT = 32, CHAIN_KEPT_MIN = 8 };
/* The last directory opened checked, given back when its user is done
 * with it, is kept too (one at a time: a user holds it alone meanwhile),
 * and handed out again once one status of its name in the way's last
 * directory shows it still the one listed. */
struct kept_target {
    int fd;
    uint32_t dir;
    int flags;
};
static struct {
    int drive;
    size_t most; /* chain_kept(): 0 until the limit is read, after a reset */
    size_t depth;
    uint32_t dir[CHAIN_KEPT];
    int fd[CHAIN_KEPT];
    kept_target target;
} g_kept = {-1, 0, 0, {}, {}, {-1, 0, 0}};

static size_t chain_kept(void) {
    if (!g_kept.most) {
        g_kept.most = open_files_part(16, CHAIN_KEPT);
        if (g_kept.most < CHAIN_KEPT_MIN) g_kept.most = CHAIN_KEPT_MIN;
    }
    return g_kept.most;
}

static void target_drop(void) {
    if (g_kept.target.fd >= 0) SYS(close)(g_kept.target.fd);
    g_kept.target.fd = -1;
}

static void kept_cut(size_t depth) {
    while (g_kept.depth > depth) SYS(close)(g_kept.fd[--g_kept.depth]);
}

static void kept_forget(void) {
    kept_cut(0);
    target_drop();
    g_kept.drive = -1;
    g_kept.most = 0;
}

/* Whether the directory d still stands under its name in the open
 * directory from: a directory, the one listed; its status in *st. */
static bool still_listed(int from, const table_dir &d, struct stat *st) {
    const char *name = name_at(d.name);
    return SYS(fstatat)(from, *name ? name : ".", st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st->st_mode) && is_listed(d, entry_of(*st));
}

/* The kept target, taken, when it is the directory number opened with
 * flags and still stands as listed in the open directory from. */
static int target_take(int from, uint32_t number, int flags, struct stat *st) {
    kept_target &t = g_kept.target;
    if (t.fd < 0 || t.dir != number || t.flags != flags) return -1;
    int fd = t.fd;
    t.fd = -1;
    if (still_listed(from, *dir_of(number), st)) return fd;
    SYS(close)(fd);
    return -1;
}

void dirtab_checked_done(int32_t number, int flags, int fd) {
    if (fd < 0) return;
    if (number < 0 || g_kept.drive < 0) {
        SYS(close)(fd);
        return;
    }
    target_drop();
    g_kept.target = {fd, (uint32_t)number, flags};
}

int dirtab_open_checked(int32_t number, int flags, struct stat *st, int *drive) {
    const table_dir *d = listed(number);
    if (!d) return -1;
    int root = plat_drives[d->drive].root_fd;
    if (root < 0) {
        errno = ENOENT;
        return -1;
    }
    *drive = d->drive;
    static std::vector<uint32_t> way;
    chain_of(number, &way);
    size_t n = way.size();
    if (g_kept.drive != d->drive) {
        kept_cut(0);
        g_kept.drive = d->drive;
    }
    /* the top of the way as kept, each step looked up again */
    int fd = root;
    size_t j = 0;
    struct stat step;
    for (; j + 1 < n && j < g_kept.depth && g_kept.dir[j] == way[n - 1 - j]; ++j) {
        if (!still_listed(fd, *dir_of(way[n - 1 - j]), &step)) break;
        fd = g_kept.fd[j];
    }
    kept_cut(j);
    /* the rest opened step by step, kept while there is room; past it fd
     * is owned here */
    owned_fd owned;
    for (; j + 1 < n; ++j) {
        int next = step_down(fd, *dir_of(way[n - 1 - j]), O_PATH, st);
        if (next < 0) return -1;
        if (g_kept.depth != j || j >= chain_kept()) {
            owned.reset(next);
        } else {
            g_kept.dir[j] = way[n - 1 - j];
            g_kept.fd[j] = next;
            ++g_kept.depth;
        }
        fd = next;
    }
    /* the way all kept: the last directory too, if it was given back */
    if (!owned.ok()) {
        int kept = target_take(fd, way[0], flags, st);
        if (kept >= 0) return kept;
    }
    return step_down(fd, *dir_of(way[0]), flags, st);
}

int dirtab_reach(int32_t number, int *drive, bool *borrowed) {
    const table_dir *d = listed(number);
    if (!d) return -1;
    *drive = d->drive;
    static std::vector<uint32_t> way;
    chain_of(number, &way);
    /* the nearest directory whose descriptor is kept */
    size_t k = 0;
    int start = -1;
    for (; k < way.size(); ++k) {
        const table_dir &e = *dir_of(way[k]);
        const dos_listing *l = listing_cached({(dev_t)e.dev, (ino_t)e.ino});
        if (l && listing_fd(*l) >= 0) {
            start = listing_fd(*l);
            break;
        }
    }
    if (start < 0) start = plat_drives[d->drive].root_fd;
    if (start < 0) {
        errno = ENOENT;
        return -1;
    }
    *borrowed = k == 0;
    if (k == 0) return start;
    struct stat st;
    return open_chain(start, way, k, O_PATH, &st);
}
