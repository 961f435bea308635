/*
 * cache.cpp - the listing cache: listings kept by directory identity
 * and checked against the directory's status as listing_check says, the
 * status of a listed file read on demand, and look-ups of DOS names.
 *
 * A listing is read once and kept while the directory's (dev, ino, mtime,
 * ctime) stay the same, so a walk never reads an unchanged directory twice.
 * A use checks them with one status read unless a check was made a moment
 * ago; the directories a path only passes through are not checked at all.
 */
#include "platform/console/console.h"
#include "platform/tree/tree.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <cstdlib>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ---- the cache ---------------------------------------------------------- */

/*
 * Keyed by the directory's identity, which its status gives at every use
 * anyway, so no host path is stored.  Bounded by bytes, not by count: a
 * walk of a large tree keeps all it can within a small, fixed memory, and
 * the least recently used listings go first, so a deep walk keeps its
 * ancestors.  A flat table of pointers with linear probing: a cached
 * directory costs its own block and two table slots at most, so the whole
 * of a large tree fits where a node and a count per directory would not.
 */
enum : size_t {
    /* every listing of a tree of a million files, 100 000 directories
     * (about 38 MiB): its group dialogue goes to copies all over the tree,
     * and a listing let go is read again for each.  A smaller tree takes
     * only what its listings cost (some 6 MiB for 100 000 files). */
    CACHE_BUDGET = (size_t)40 * 1024 * 1024,
    /* the table is at most half full; a slot is a pointer, as meant */
    CACHE_SLOT_COST = 2 * sizeof(dos_listing *),  // NOLINT(bugprone-sizeof-expression)
    CACHE_MIN_SLOTS = 1024
};

size_t plat_cache_budget = CACHE_BUDGET;

static dos_listing **g_slots;
static size_t g_cap;   /* slots, a power of two, or 0 */
static size_t g_count; /* listings in the table */
static uint32_t g_tick = 0;
static size_t g_bytes = 0;

/*
 * The generation a directory is listed under (dos_dir_listed).  While it
 * holds, every look-up through the cache finds the directory it found
 * when the directory was listed.  A listing let go for the budget, or everything reset,
 * moves it.  Any other listing let go (the program changed its directory,
 * or a read showed it changed) leaves a note of its subdirectories: until
 * that directory is read again no listing's generation holds, as a look-up would read it;
 * once read, the generation moves only if its subdirectories differ.
 */
static uint32_t g_generation = 0;
enum { NOTES_MAX = 16 };
static struct dropped_note {
    dev_t dev;
    ino_t ino;
    uint64_t subdirs;
} g_notes[NOTES_MAX];
static size_t g_note_count = 0;

/* The subdirectories of a listing as a look-up sees them: the name, inode,
 * attributes and host name of each visible directory entry, hashed
 * (FNV-1a).  The host name too: a listed host path must still be the one
 * a look-up would find. */
static uint64_t subdirs_of(const dos_listing &l) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](const void *p, size_t n) {
        for (size_t k = 0; k < n; ++k) h = (h ^ ((const unsigned char *)p)[k]) * 0x100000001b3ull;
    };
    for (uint32_t i = 0; i < l.count; ++i) {
        const dos_entry &e = listing_entries(l)[i];
        if (!(e.attrib & DOS_ATTR_DIR)) continue;
        char name[DOS_NAME_MAX + 1];
        entry_name(l, e, name);
        mix(name, sizeof name);
        mix(&e.ino, sizeof e.ino);
        mix(&e.attrib, sizeof e.attrib);
        const char *host = entry_host(l, e);
        mix(host, strlen(host) + 1);
    }
    return h;
}

static void generation_move(void) {
    ++g_generation;
    g_note_count = 0;
}

static void note_dropped(const dos_listing &l) {
    if (g_note_count == NOTES_MAX) {
        generation_move();
        return;
    }
    g_notes[g_note_count++] = {l.dev, l.ino, subdirs_of(l)};
}

/* A listing just read: what its directory's note says of it. */
static void note_read(const dos_listing &l) {
    for (size_t i = 0; i < g_note_count; ++i) {
        if (!same_entry(g_notes[i], l)) continue;
        if (g_notes[i].subdirs != subdirs_of(l)) {
            generation_move();
            return;
        }
        g_notes[i] = g_notes[--g_note_count];
        return;
    }
}

static unsigned long long slot_hash(dev_t dev, ino_t ino) {
    return ((unsigned long long)ino ^ ((unsigned long long)dev << 40)) * 0x9E3779B97F4A7C15ull;
}
static size_t slot_home(unsigned long long h) { return (size_t)(h >> 20) & (g_cap - 1); }

static void slot_set(size_t i, dos_listing *l) { g_slots[i] = l; }

/* The slot that holds (dev, ino), or the empty one where it would go. */
static size_t slot_find(dev_t dev, ino_t ino) {
    size_t mask = g_cap - 1;
    size_t i = slot_home(slot_hash(dev, ino));
    while (g_slots[i] && !same_entry(*g_slots[i], entry_id{dev, ino})) i = (i + 1) & mask;
    return i;
}

/* Doubles the table; -1 when there is no memory for it (nothing changes). */
static int cache_grow(void) {
    size_t cap = g_cap ? g_cap * 2 : CACHE_MIN_SLOTS;
    dos_listing **slots =
        (dos_listing **)SYS(calloc)(cap, sizeof *slots);  // NOLINT(bugprone-sizeof-expression)
    if (!slots) return -1;
    dos_listing **old = g_slots;
    size_t old_cap = g_cap;
    g_slots = slots;
    g_cap = cap;
    for (size_t i = 0; i < old_cap; ++i)
        if (old[i]) slot_set(slot_find(old[i]->dev, old[i]->ino), old[i]);
    free(old);
    return 0;
}

/* Takes slot i out; the entries after it in its run move back, so every
 * look-up still finds its entry without markers of removed ones. */
static void cache_erase_slot(size_t i, bool for_budget = false) {
    dos_listing *l = g_slots[i];
    if (for_budget)
        generation_move();
    else
        note_dropped(*l);
    size_t mask = g_cap - 1;
    slot_set(i, nullptr);
    for (size_t j = (i + 1) & mask; g_slots[j]; j = (j + 1) & mask) {
        size_t home = slot_home(slot_hash(g_slots[j]->dev, g_slots[j]->ino));
        /* j stays when its home lies cyclically in (i, j] */
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        slot_set(i, g_slots[j]);
        slot_set(j, nullptr);
        i = j;
    }
    g_bytes -= l->bytes;
    --g_count;
    plat_listing_release(l);
}

static void cache_trim(void) {
    if (g_bytes <= plat_cache_budget) return;
    std::vector<std::pair<uint32_t, dos_listing *>> order;
    order.reserve(g_count);
    for (size_t i = 0; i < g_cap; ++i)
        if (g_slots[i]) order.emplace_back(g_slots[i]->used, g_slots[i]);
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    /* down to three quarters, so a trim is not paid at every new listing */
    for (auto &o : order) {
        if (g_bytes <= plat_cache_budget / 4 * 3) break;
        if (o.first == g_tick) break; /* never the one just read */
        cache_erase_slot(slot_find(o.second->dev, o.second->ino), true);
    }
}

static bool same_stamp(const dos_listing &l, const struct stat &st) {
    return l.mtime_ns == stamp_ns(st.st_mtim) && l.ctime_ns == stamp_ns(st.st_ctim);
}

/* Puts a fresh listing in the cache; when the table cannot grow, the
 * listing serves this call only. */
static void cache_add(dos_listing *l) {
    l->used = ++g_tick;
    if ((g_count + 1) * 2 > g_cap && cache_grow() != 0) return;
    plat_listing_hold(l);
    slot_set(slot_find(l->dev, l->ino), l);
    ++g_count;
    l->bytes += (uint32_t)CACHE_SLOT_COST;
    g_bytes += l->bytes;
    cache_trim();
}

/* Reads the open directory of the place p and caches what was read. */
static int read_and_cache(int fd, const struct stat &st, long long mono, const struct dos_place &p,
                          dos_listing *read, dos_listing_ref *out) {
    dos_listing *l = read;
    if (!l && read_listing(fd, st, mono, &l) != 0) return -1;
    /* read ahead: the caller's status read at mono showed the directory
     * as it was when read, so it is checked as of then */
    l->checked = mono;
    pseudo_mark(p, l);
    /* the caller's hold first: a trim must not take it away */
    *out = dos_listing_ref(l);
    if (g_cap) {
        size_t i = slot_find(l->dev, l->ino);
        if (g_slots[i]) cache_erase_slot(i);
    }
    note_read(*l);
    cache_add(l);
    return 0;
}

/* The listing of the directory open as fd, whose status is st: the cached
 * one while the status shows it unchanged, else the one read (by a helper,
 * through fd, when status and listing were read), else read now.  What
 * was read and is not taken is freed. */
static int listing_of_open(int fd, const struct stat &st, long long mono, const struct dos_place &p,
                           dos_listing *read, dos_listing_ref *out) {
    if (g_cap) {
        size_t i = slot_find(st.st_dev, st.st_ino);
        if (dos_listing *c = g_slots[i]) {
            if (!c->racy && same_stamp(*c, st)) {
                c->used = ++g_tick;
                c->checked = mono;
                *out = dos_listing_ref(c);
                free(read);
                return 0;
            }
            cache_erase_slot(i);
        }
    }
    return read_and_cache(fd, st, mono, p, read, out);
}

/* RECHECK_NS (tree.h): a status read only shows the directory as
 * it was at that moment; one read less than RECHECK_NS ago shows it as well
 * as a new one would, so a walk that uses a directory several times in a
 * row reads its status once.  The program's own changes drop the listing
 * at once. */

/*
 * A place knows a directory by the inode its parent's entry gave.  A mount
 * point's entry gives the covered directory's inode, not the mounted
 * root's: such a place is mapped here to the identity its read found, so
 * that it is not read again at every use.  (A directory replaced under the
 * same name is not the one the place knows, and is never read for it.)
 * Few: the oldest goes when the table is full.
 */
enum { ALIASES = 64 };
static struct { struct dir_id from, to; } g_aliases[ALIASES];
static size_t g_alias_count, g_alias_next;

static const struct dir_id *alias_of(const struct dir_id &id) {
    for (size_t i = 0; i < g_alias_count; ++i)
        if (same_entry(g_aliases[i].from, id)) return &g_aliases[i].to;
    return nullptr;
}

static void alias_add(const struct dir_id &from, const dos_listing &l) {
    size_t i = g_alias_count < ALIASES ? g_alias_count++ : g_alias_next++ % ALIASES;
    g_aliases[i].from = from;
    g_aliases[i].to.dev = l.dev;
    g_aliases[i].to.ino = l.ino;
}

static dos_listing *cached_id(dev_t dev, ino_t ino) {
    return g_cap ? g_slots[slot_find(dev, ino)] : nullptr;
}

static dos_listing *cached(const struct dir_id &id) { return cached_id(id.dev, id.ino); }

/* The cached listing of the directory a place knows by id: by the
 * identity its read found, for a mount point. */
static dos_listing *cached_known(const struct dir_id &id) {
    dos_listing *c = cached(id);
    if (!c) {
        const struct dir_id *to = alias_of(id);
        if (to) c = cached(*to);
    }
    return c;
}

/*
 * A directory the walk goes down into, opened from its parent's kept
 * descriptor (one name for the kernel to look up, not the whole path) and
 * checked as place_open checks.  Only while the parent's own check is as
 * recent as RECHECK_NS asks: then the parent is what its path leads to, as
 * a new look-up would find.  -2 when that does not hold; never used for a
 * fresh check, which goes from the root.
 */
static int open_from_parent(const struct dos_place &p, struct stat *st) {
    size_t d = place_depth(&p);
    if (d == 0) return -2;
    dos_listing *pl = cached_known(p.levels[d - 1].id);
    if (!pl || listing_fd(*pl) < 0 || mono_ns() - pl->checked >= RECHECK_NS) return -2;
    uint32_t from = p.levels[d - 1].host_end;
    const char *name = p.host.c_str() + from + (from ? 1 : 0);
    return place_check_open(p, open_subdir(listing_fd(*pl), name), st);
}

bool listing_has_files(const dos_listing &l) {
    for (uint32_t i = 0; i < l.count; ++i)
        if (listing_entries(l)[i].attrib & DOS_ATTR_ARCHIVE) return true;
    return false;
}

int listing_adopt(const struct dos_place &p, int fd, const struct stat &st, long long mono,
                  dos_listing *read, dos_listing_ref *out) {
    if (listing_of_open(fd, st, mono, p, read, out) != 0) return -1;
    const struct dir_id *id = place_id(p);
    if (id && !same_entry(**out, *id) && !alias_of(*id)) alias_add(*id, **out);
    return 0;
}

/* Opens the place's directory (afresh: beneath its root), checks it is the
 * one the place knows, and takes its listing from the cache or reads it. */
static int listing_open(const struct dos_place &p, int fresh, dos_listing_ref *out) {
    long long mono = mono_ns();
    struct stat st;
    int fd = fresh ? -2 : open_from_parent(p, &st);
    if (fd == -2) fd = place_open(p, O_RDONLY, &st);
    if (fd < 0) return -1;
    if (listing_adopt(p, fd, st, mono, nullptr, out) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    /* checked just now: kept for reading the listed files' status, so
     * only where there are files; the budget goes to those */
    if (listing_has_files(**out))
        dirfd_keep(**out, fd);
    else
        SYS(close)(fd);
    return 0;
}

int listing_at(const struct dos_place &p, enum listing_check check, dos_listing_ref *out) {
    if (p.levels_used == 0) {
        errno = ENOENT;
        return -1;
    }
    const struct dir_id *id = place_id(p);
    dos_listing *c = check != CHECK_FRESH && id ? cached_known(*id) : nullptr;
    /* a directory only passed through is trusted even when it changed
     * just before it was read: nothing in it is checked anyway */
    if (c && (check == CHECK_TRUSTED || (!c->racy && mono_ns() - c->checked < RECHECK_NS))) {
        c->used = ++g_tick;
        *out = dos_listing_ref(c);
        return 0;
    }
    return listing_open(p, check == CHECK_FRESH, out);
}

int listing_of_checked(int fd, const struct stat &st, dos_listing_ref *out) {
    dos_listing *c = cached_id(st.st_dev, st.st_ino);
    if (c && !c->racy && same_stamp(*c, st)) {
        *out = dos_listing_ref(c);
        return 0;
    }
    /* read for this one use: the cache's listings are read from places,
     * whose mounted file systems they mark */
    dos_listing *l;
    /* from its start: a kept descriptor may have been read to its end */
    if (SYS(lseek)(fd, 0, SEEK_SET) != 0 || read_listing(fd, st, mono_ns(), &l) != 0) return -1;
    *out = dos_listing_ref(l);
    return 0;
}

void listing_drop_all(void) {
    for (size_t i = 0; i < g_cap; ++i)
        while (g_slots[i]) cache_erase_slot(i, true); /* the run behind moves up */
}

void listing_drop_id(dev_t dev, ino_t ino) {
    if (!g_cap) return;
    size_t i = slot_find(dev, ino);
    if (g_slots[i]) cache_erase_slot(i);
}

void listing_forget(const dos_listing &l) {
    if (!g_cap) return;
    size_t i = slot_find(l.dev, l.ino);
    if (g_slots[i] == &l) cache_erase_slot(i);
}

bool listing_current(const dos_listing &l) { return cached_id(l.dev, l.ino) == &l; }

const dos_listing *listing_cached(const struct dir_id &id) {
    return id.ino ? cached_known(id) : nullptr;
}

uint32_t listing_generation(void) { return g_generation; }

bool listing_generation_holds(uint32_t generation) {
    return generation == g_generation && g_note_count == 0;
}

void listing_reset(void) {
    generation_move();
    brk_run_stop_steps();
    tree_let_go();
    dirread_reset();
    dirtab_reset();
    g_alias_count = 0;
    g_alias_next = 0;
    for (size_t i = 0; i < g_cap; ++i)
        if (g_slots[i]) plat_listing_release(g_slots[i]);
    dirfd_reset();
    free(g_slots);
    g_slots = nullptr;
    g_cap = 0;
    g_count = 0;
    g_bytes = 0;
}

int entry_read_status(int drive, const std::string &dir, const dos_listing &l, const dos_entry &e,
                      struct stat *out) {
    const char *name = entry_host(l, e);
    /* the listing's own directory: the descriptor it was read through, or
     * reached beneath the root again */
    int kept = listing_fd(l);
    int fd = kept >= 0 ? kept : beneath_open(drive, dir, O_PATH | O_DIRECTORY);
    if (fd < 0) return -1;
    struct stat st;
    int r = fd == kept ? 0 : SYS(fstat)(fd, &st);
    if (r == 0 && fd != kept && !same_entry(st, l)) {
        errno = ENOENT;
        r = -1;
    }
    if (r == 0) r = SYS(fstatat)(fd, name, &st, AT_SYMLINK_NOFOLLOW);
    /* the listing is the program's own memory, shared by its searches;
     * what is read once serves them all */
    dos_entry &m = const_cast<dos_entry &>(e);
    if (r == 0) m.attrib = attrib_of(fd, name, &st);
    if (fd != kept) close_keep_errno(fd);
    if (r != 0) return -1;
    m.ino = (uint64_t)st.st_ino;
    m.flags |= ENTRY_STATUS_READ;
    *out = st;
    return 0;
}

/* The byte order of an entry's DOS name against a name (upper case, at
 * most 12 characters): strcmp's order, read straight off the alias or the
 * host name, upper-cased as it goes, with no copy made. */
static int entry_cmp(const dos_listing &l, const dos_entry &e, const char *name, uint16_t head) {
    if (e.head != head) return e.head < head ? -1 : 1;
    const unsigned char *h = (const unsigned char *)entry_host(l, e);
    const unsigned char *k = (const unsigned char *)name;
    if (e.flags & ENTRY_ALIAS) {
        h += strlen((const char *)h) + 1;
        for (; *h && *h == *k; ++h, ++k) {}
        return (int)*h - (int)*k;
    }
    for (;; ++h, ++k) {
        unsigned char c = (*h >= 'a' && *h <= 'z') ? (unsigned char)(*h - 'a' + 'A') : *h;
        if (c != *k || !c) return (int)c - (int)*k;
    }
}

const dos_entry *listing_find(const dos_listing &l, const char *dos_name) {
    if (strnlen(dos_name, DOS_NAME_MAX + 1) > DOS_NAME_MAX) return nullptr; /* no DOS name */
    const dos_entry *end = listing_entries(l) + l.count;
    uint16_t head = name_head(dos_name);
    const dos_entry *it = std::lower_bound(
        listing_entries(l), end, dos_name,
        [&l, head](const dos_entry &e, const char *k) { return entry_cmp(l, e, k, head) < 0; });
    return it != end && entry_cmp(l, *it, dos_name, head) == 0 ? it : nullptr;
}

static int host_upper_is(const char *host, const char *dos_name) {
    char up[DOS_NAME_MAX + 1];
    return name_upper(host, up, sizeof up) == 0 && strcmp(up, dos_name) == 0;
}

int listing_name_taken(const dos_listing &l, const char *dos_name) {
    if (listing_find(l, dos_name)) return 1;
    for (size_t i = 0; i < l.count; ++i)
        if (host_upper_is(entry_host(l, listing_entries(l)[i]), dos_name)) return 1;
    for (size_t i = 0; i < l.colliding_count; ++i) {
        const dos_entry &e = listing_colliding(l)[i];
        char name[DOS_NAME_MAX + 1];
        entry_name(l, e, name);
        if (strcmp(name, dos_name) == 0 || host_upper_is(entry_host(l, e), dos_name)) return 1;
    }
    return 0;
}
