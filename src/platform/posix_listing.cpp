/*
 * posix_listing.cpp - host directories as sorted listings of DOS names,
 * the listing cache, and the resolution of DOS paths.
 *
 * A listing is read once and kept while the directory's (dev, ino, mtime,
 * ctime) stay the same, so a walk never reads an unchanged directory twice.
 * A use checks them with one fstatat unless a check was made a moment ago;
 * the directories a path only passes through are not checked at all (see
 * listing_check).  A file's status is read when a search first asks for it.
 * Resolution starts from the deepest directory that the path shares with
 * the drive's current directory, so the walk's change into a subdirectory
 * and back costs one look-up, not a walk from the root.
 */
#include "platform/posix_internal.h"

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

unsigned long plat_listing_reads = 0;

/* ---- attributes ------------------------------------------------------- */

/* 1 when the process reads and enters every directory whatever its mode:
 * root with the capability that overrides the permission bits.  Asked
 * once per dos_init (a process that gave up root since asks again);
 * anyone else asks the system about each directory. */
static int g_enterable = -1;

static int dirs_always_enterable(void) {
    if (g_enterable < 0) {
        g_enterable = 0;
        if (geteuid() == 0) {
            struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
            struct __user_cap_data_struct d[2];
            memset(d, 0, sizeof d);
            if (syscall(SYS_capget, &h, d) == 0)
                g_enterable = (d[0].effective & ((1u << CAP_DAC_OVERRIDE) |
                                           (1u << CAP_DAC_READ_SEARCH))) != 0;
        }
    }
    return g_enterable;
}

int dir_access(int dirfd, const char *name) {
    if (dirs_always_enterable()) return 0;
    return faccessat(dirfd, name, R_OK | X_OK, AT_EACCESS) == 0 ? 0 : -1;
}

unsigned char attrib_of(int dirfd, const char *name, const struct stat *st) {
    unsigned char a = 0;
    if (S_ISREG(st->st_mode)) {
        a = DOS_ATTR_ARCHIVE;
        if (!(st->st_mode & S_IWUSR)) a |= DOS_ATTR_READONLY;
    } else if (S_ISDIR(st->st_mode)) {
        a = DOS_ATTR_DIR;
        if (dir_access(dirfd, name) != 0) a |= DOS_ATTR_SYSTEM;
    } else {
        /* links, fifos, sockets, devices: never walked, offered or opened */
        a = DOS_ATTR_SYSTEM;
    }
    if (name[0] == '.') a |= DOS_ATTR_HIDDEN;
    return a;
}

/* ---- reading a directory -------------------------------------------- */

/* An entry while its directory is read: up tells that its name is the
 * upper-case form of its host name, not an alias. */
struct raw_entry {
    dos_entry e;
    bool up;
};

static bool name_less(const raw_entry &a, const raw_entry &b) {
    return strcmp(a.e.name, b.e.name) < 0;
}

/* One host entry; 1 when it was added, 0 when it is gone, -1 on error. */
static int read_entry(int fd, const char *host_name, unsigned char type, ino_t ino,
                      std::string *names, raw_entry *r) {
    struct stat st;
    memset(&st, 0, sizeof st);
    bool status_read = true;
    /* the type is all a directory or a non-file needs; a file's status
     * waits for a search that asks for it */
    switch (type) {
    case DT_REG:
        st.st_mode = S_IFREG | S_IWUSR;
        status_read = false;
        break;
    case DT_DIR:
        st.st_mode = S_IFDIR;
        st.st_ino = ino;
        break;
    case DT_LNK: st.st_mode = S_IFLNK; break;
    case DT_FIFO: st.st_mode = S_IFIFO; break;
    case DT_SOCK: st.st_mode = S_IFSOCK; break;
    case DT_CHR: st.st_mode = S_IFCHR; break;
    case DT_BLK: st.st_mode = S_IFBLK; break;
    default:
        if (fstatat(fd, host_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : -1;
    }
    dos_entry *e = &r->e;
    e->host_off = (uint32_t)names->size();
    names->append(host_name, strlen(host_name) + 1);
    e->attrib = attrib_of(fd, host_name, &st);
    e->size = S_ISREG(st.st_mode) ? (int64_t)st.st_size : 0;
    if (S_ISDIR(st.st_mode)) e->ino = (uint64_t)st.st_ino;
    e->mtime = S_ISREG(st.st_mode) ? (int64_t)st.st_mtime : 0;
    e->status_read = status_read;
    /* zeros after the name: listing_find compares whole fields */
    memset(e->name, 0, sizeof e->name);
    r->up = dos_valid_name(host_name) && name_upper(host_name, e->name, sizeof e->name) == 0;
    if (!r->up) {
        memset(e->name, 0, sizeof e->name);
        dos_alias_for_host(host_name, e->name);
    }
    return 1;
}

/* DOS names: the upper-case form of a valid 8.3 name unless another entry
 * has the same upper-case form, else the alias; then every DOS name that
 * stands for two entries is taken out, both of them.  Sorted first, equal
 * upper-case forms are neighbours. */
static void name_entries(std::vector<raw_entry> &v, const std::string &names,
                         size_t *visible) {
    std::sort(v.begin(), v.end(), name_less);
    bool realiased = false;
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1, ups = v[i].up;
        while (j < v.size() && strcmp(v[j].e.name, v[i].e.name) == 0) ups += v[j++].up;
        if (ups > 1) {
            for (size_t k = i; k < j; ++k) {
                if (!v[k].up) continue;
                memset(v[k].e.name, 0, sizeof v[k].e.name);
                dos_alias_for_host(names.c_str() + v[k].e.host_off, v[k].e.name);
                v[k].up = false;
                realiased = true;
            }
        }
        i = j;
    }
    if (realiased) std::sort(v.begin(), v.end(), name_less);
    /* the visible ones to the front, in order; the colliding ones after */
    std::vector<raw_entry> colliding;
    size_t out = 0;
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        while (j < v.size() && strcmp(v[j].e.name, v[i].e.name) == 0) ++j;
        if (j == i + 1) {
            v[out++] = v[i];
        } else {
            colliding.insert(colliding.end(), v.begin() + (long)i, v.begin() + (long)j);
        }
        i = j;
    }
    std::copy(colliding.begin(), colliding.end(), v.begin() + (long)out);
    *visible = out;
}

static bool newer_or_equal(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

/*
 * A directory changed so shortly before it was read that a later change
 * could carry the same time stamp (the host's clock tick): such a listing
 * serves the call that read it and is read again at the next use.
 */
enum { RACY_NS = 50 * 1000 * 1000 };

/* The listing as one block: header, entries, host names; no holds yet.
 * nullptr with errno when it cannot be made. */
static dos_listing *pack_listing(const struct stat &st, const std::vector<raw_entry> &v,
                                 size_t visible, const std::string &names) {
    size_t head = sizeof(dos_listing) + v.size() * sizeof(dos_entry);
    size_t size = head + names.size() + 1;
    if (size > UINT32_MAX / 2) {
        errno = EOVERFLOW;  /* the offsets and the cost are 32 bits */
        return nullptr;
    }
    char *block = (char *)malloc(size);
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    dos_listing *l = (dos_listing *)block;
    dos_entry *entries = (dos_entry *)(block + sizeof(dos_listing));
    for (size_t i = 0; i < v.size(); ++i) {
        entries[i] = v[i].e;
        entries[i].host_off += (uint32_t)head;
    }
    memcpy(block + head, names.data(), names.size());
    block[head + names.size()] = '\0';
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->mtim = st.st_mtim;
    l->ctim = st.st_ctim;
    l->used = 0;
    l->checked = 0;
    l->count = (uint32_t)visible;
    l->colliding_count = (uint32_t)(v.size() - visible);
    l->bytes = (uint32_t)size;
    l->refs = 0;
    l->racy = false;
    return l;
}

void plat_listing_hold(const dos_listing *l) { ++const_cast<dos_listing *>(l)->refs; }

void plat_listing_release(const dos_listing *l) {
    dos_listing *m = const_cast<dos_listing *>(l);
    if (--m->refs == 0) free(m);
}

/* The entries of the open directory fd into v and names, straight from
 * the system's records: a directory stream would ask again for the status
 * and the flags that the open has settled.  0 or an errno. */
static int read_entries(int fd, std::vector<raw_entry> *v, std::string *names) {
    alignas(struct dirent64) static char buf[32768];
    for (;;) {
        ssize_t n = getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *de = (const struct dirent64 *)(buf + at);
            if (de->d_reclen == 0 || de->d_reclen > n - at) return EIO;
            at += de->d_reclen;
            if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
            raw_entry r;
            int got = read_entry(fd, de->d_name, de->d_type, de->d_ino, names, &r);
            if (got < 0) return errno;
            if (got > 0) v->push_back(r);
        }
    }
}

/* Monotonic nanoseconds: when a status was read, for RECHECK_NS. */
static long long mono_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int read_listing(const std::string &host_dir, dos_listing **out) {
    long long mono = mono_ns();
    struct timespec t0;
    clock_gettime(CLOCK_REALTIME, &t0);
    int fd = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    /* kept between reads: their memory is reused, not allocated anew */
    static std::vector<raw_entry> v;
    static std::string names;
    v.clear();
    names.clear();
    int err = read_entries(fd, &v, &names);
    close(fd);
    if (!err && names.size() > UINT32_MAX) err = EOVERFLOW;
    if (err) {
        errno = err;
        return -1;
    }
    size_t visible = 0;
    name_entries(v, names, &visible);
    dos_listing *l = pack_listing(st, v, visible, names);
    if (!l) return -1;
    ++plat_listing_reads;
    struct timespec edge = t0;
    edge.tv_nsec -= RACY_NS;
    if (edge.tv_nsec < 0) {
        edge.tv_nsec += 1000000000L;
        edge.tv_sec -= 1;
    }
    l->racy = newer_or_equal(l->mtim, edge) || newer_or_equal(l->ctim, edge);
    l->checked = mono;
    *out = l;
    return 0;
}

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
    CACHE_BUDGET = (size_t)9 * 1024 * 1024,
    /* the table is at most half full; a slot is a pointer, as meant */
    CACHE_SLOT_COST = 2 * sizeof(dos_listing *),  // NOLINT(bugprone-sizeof-expression)
    CACHE_MIN_SLOTS = 1024
};

static dos_listing **g_slots;
static size_t g_cap;    /* slots, a power of two, or 0 */
static size_t g_count;  /* listings in the table */
static unsigned long long g_tick = 0;
static size_t g_bytes = 0;

static unsigned long long slot_hash(dev_t dev, ino_t ino) {
    return ((unsigned long long)ino ^ ((unsigned long long)dev << 40)) * 0x9E3779B97F4A7C15ull;
}
static size_t slot_home(unsigned long long h) { return (size_t)(h >> 20) & (g_cap - 1); }

static void slot_set(size_t i, dos_listing *l) { g_slots[i] = l; }

/* The slot that holds (dev, ino), or the empty one where it would go. */
static size_t slot_find(dev_t dev, ino_t ino) {
    size_t mask = g_cap - 1;
    size_t i = slot_home(slot_hash(dev, ino));
    while (g_slots[i] && !(g_slots[i]->dev == dev && g_slots[i]->ino == ino)) i = (i + 1) & mask;
    return i;
}

/* Doubles the table; -1 when there is no memory for it (nothing changes). */
static int cache_grow(void) {
    size_t cap = g_cap ? g_cap * 2 : CACHE_MIN_SLOTS;
    dos_listing **slots = (dos_listing **)calloc(cap, sizeof *slots);  // NOLINT(bugprone-sizeof-expression)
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
static void cache_erase_slot(size_t i) {
    dos_listing *l = g_slots[i];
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
    if (g_bytes <= CACHE_BUDGET) return;
    std::vector<std::pair<unsigned long long, dos_listing *>> order;
    order.reserve(g_count);
    for (size_t i = 0; i < g_cap; ++i)
        if (g_slots[i]) order.emplace_back(g_slots[i]->used, g_slots[i]);
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    /* down to three quarters, so a trim is not paid at every new listing */
    for (auto &o : order) {
        if (g_bytes <= CACHE_BUDGET / 4 * 3) break;
        if (o.first == g_tick) break;  /* never the one just read */
        cache_erase_slot(slot_find(o.second->dev, o.second->ino));
    }
}

static bool same_stamp(const dos_listing &l, const struct stat &st) {
    return l.mtim.tv_sec == st.st_mtim.tv_sec && l.mtim.tv_nsec == st.st_mtim.tv_nsec &&
           l.ctim.tv_sec == st.st_ctim.tv_sec && l.ctim.tv_nsec == st.st_ctim.tv_nsec;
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

/* Reads the directory and caches what was read. */
static int read_and_cache(const std::string &host_dir, listing_ptr *out) {
    dos_listing *l = nullptr;
    if (read_listing(host_dir, &l) != 0) return -1;
    /* the caller's hold first: a trim must not take it away */
    *out = listing_ptr(l);
    /* read under the identity the directory has now (it may have been
     * replaced between the status and the read) */
    if (g_cap) {
        size_t i = slot_find(l->dev, l->ino);
        if (g_slots[i]) cache_erase_slot(i);
    }
    cache_add(l);
    return 0;
}

int listing_get(const std::string &host_dir, listing_ptr *out) {
    long long now = mono_ns();
    struct stat st;
    if (fstatat(AT_FDCWD, host_dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (g_cap) {
        size_t i = slot_find(st.st_dev, st.st_ino);
        if (dos_listing *c = g_slots[i]) {
            if (!c->racy && same_stamp(*c, st)) {
                c->used = ++g_tick;
                c->checked = now;
                *out = listing_ptr(c);
                return 0;
            }
            cache_erase_slot(i);
        }
    }
    return read_and_cache(host_dir, out);
}

/*
 * A status read only shows the directory as it was at that moment; one
 * read less than this ago shows it as well as a new one would, so a walk
 * that uses a directory several times in a row reads its status once.  The
 * program's own changes drop the listing at once.
 */
enum { RECHECK_NS = 2 * 1000 * 1000 };

/*
 * A place knows a directory by the inode its parent's entry gave.  A mount
 * point's entry gives the covered directory's inode, not the mounted
 * root's, and a directory replaced under the same name has a new one: such
 * a place is mapped here to the identity its read found, so that it is not
 * read again at every use.  Few: the oldest goes when the table is full.
 */
enum { ALIASES = 64 };
static struct {
    struct dir_id from, to;
} g_aliases[ALIASES];
static size_t g_alias_count, g_alias_next;

static const struct dir_id *alias_of(const struct dir_id &id) {
    for (size_t i = 0; i < g_alias_count; ++i)
        if (g_aliases[i].from.dev == id.dev && g_aliases[i].from.ino == id.ino)
            return &g_aliases[i].to;
    return nullptr;
}

static void alias_add(const struct dir_id &from, const dos_listing &l) {
    size_t i = g_alias_count < ALIASES ? g_alias_count++ : g_alias_next++ % ALIASES;
    g_aliases[i].from = from;
    g_aliases[i].to.dev = l.dev;
    g_aliases[i].to.ino = l.ino;
}

static dos_listing *cached(const struct dir_id &id) {
    return g_cap ? g_slots[slot_find(id.dev, id.ino)] : nullptr;
}

int listing_at(const struct dos_place &p, enum listing_check check, listing_ptr *out) {
    const struct dir_id *id = p.levels_used ? &p.levels[p.levels_used - 1].id : nullptr;
    if (check == CHECK_FRESH || !id || id->ino == 0) return listing_get(p.host, out);
    dos_listing *c = cached(*id);
    if (!c) {
        const struct dir_id *to = alias_of(*id);
        if (to) c = cached(*to);
    }
    if (!c) {
        /* never read (or let go): the read checks all a status would */
        if (read_and_cache(p.host, out) != 0) {
            if (errno == ELOOP) errno = ENOTDIR;  /* a link where it was */
            return -1;
        }
        if ((*out)->dev != id->dev || (*out)->ino != id->ino) alias_add(*id, **out);
        return 0;
    }
    /* a directory only passed through is trusted even when it changed
     * just before it was read: nothing in it is checked anyway */
    if (check == CHECK_TRUSTED || (!c->racy && mono_ns() - c->checked < RECHECK_NS)) {
        c->used = ++g_tick;
        *out = listing_ptr(c);
        return 0;
    }
    return listing_get(p.host, out);
}

void listing_drop(const std::string &host_dir) {
    /* a directory that is gone has nothing to drop: one that takes its
     * place has another identity or a newer time stamp */
    struct stat st;
    if (!g_cap || fstatat(AT_FDCWD, host_dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    size_t i = slot_find(st.st_dev, st.st_ino);
    if (g_slots[i]) cache_erase_slot(i);
}

void listing_forget(const dos_listing &l) {
    if (!g_cap) return;
    size_t i = slot_find(l.dev, l.ino);
    if (g_slots[i] == &l) cache_erase_slot(i);
}

void listing_reset(void) {
    g_enterable = -1;
    g_alias_count = 0;
    g_alias_next = 0;
    for (size_t i = 0; i < g_cap; ++i)
        if (g_slots[i]) plat_listing_release(g_slots[i]);
    free(g_slots);
    g_slots = nullptr;
    g_cap = 0;
    g_count = 0;
    g_bytes = 0;
}

int entry_read_status(const std::string &host_dir, const dos_listing &l, const dos_entry &e) {
    const char *name = entry_host(l, e);
    std::string host = host_join(host_dir, name);
    struct stat st;
    if (fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    /* the listing is the program's own memory, shared by its searches;
     * what is read once serves them all */
    dos_entry &m = const_cast<dos_entry &>(e);
    m.attrib = attrib_of(AT_FDCWD, host.c_str(), &st);
    if (name[0] == '.') m.attrib |= DOS_ATTR_HIDDEN;
    m.size = S_ISREG(st.st_mode) ? (int64_t)st.st_size : 0;
    if (S_ISDIR(st.st_mode)) m.ino = (uint64_t)st.st_ino;
    m.mtime = S_ISREG(st.st_mode) ? (int64_t)st.st_mtime : 0;
    m.status_read = 1;
    return 0;
}

/* Byte order of two DOS name fields, zeros after their names: the order
 * strcmp gives, in two loads of each instead of a call per probe. */
static int name_field_cmp(const char *a, const char *b) {
    static_assert(sizeof(dos_entry::name) == 13, "8 + 5 bytes");
    uint64_t x = 0, y = 0;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    if (x == y) {
        x = 0;
        y = 0;
        memcpy(&x, a + 8, 5);
        memcpy(&y, b + 8, 5);
        if (x == y) return 0;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /* the first byte must weigh most */
    x = __builtin_bswap64(x);
    y = __builtin_bswap64(y);
#endif
    return x < y ? -1 : 1;
}

const dos_entry *listing_find(const dos_listing &l, const char *dos_name) {
    char key[sizeof(dos_entry::name)] = {};
    size_t n = strnlen(dos_name, sizeof key);
    if (n == sizeof key) return nullptr;  /* longer than any DOS name */
    memcpy(key, dos_name, n);
    const dos_entry *end = listing_entries(l) + l.count;
    const dos_entry *it = std::lower_bound(
        listing_entries(l), end, key,
        [](const dos_entry &e, const char *k) { return name_field_cmp(e.name, k) < 0; });
    if (it == end || name_field_cmp(it->name, key) != 0) return nullptr;
    return it;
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
        if (strcmp(e.name, dos_name) == 0 || host_upper_is(entry_host(l, e), dos_name)) return 1;
    }
    return 0;
}

/* ---- resolution of DOS paths ------------------------------------------ */

int path_too_long(const char *path) {
    const char *r = path;
    if (path[0] && path[1] == ':') r = path + 2;
    return strlen(r) > DOS_PATH_MAX;
}

int path_split(const char *path, int *drive, const char **rest) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (path_too_long(path)) {
        errno = ENAMETOOLONG;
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
    size_t len;                  /* its length in the path */
    int fits;                    /* 0: longer than a DOS name, never found */
    char up[DOS_NAME_MAX + 1];
};

/* A path of 80 characters has at most 80 components (all of them empty). */
enum { PATH_COMPS = DOS_PATH_MAX + 1 };

/* "." (dots 1) or ".." (dots 2). */
static bool comp_is_dots(const struct path_comp &c, size_t dots) {
    return c.len == dots && c.up[0] == '.' && (dots == 1 || c.up[1] == '.');
}

/* The components of a path after its drive; an empty last one stands for
 * a trailing backslash, or for the root itself.  Their count, or 0 when
 * there are more than PATH_COMPS (which a bounded path never has). */
static size_t split_components(const char *rest, struct path_comp *out) {
    const char *p = rest;
    if (*p == '\\') ++p;
    size_t n = 0;
    for (;;) {
        const char *e = strchr(p, '\\');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        struct path_comp &c = out[n++];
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
        if (n == PATH_COMPS) return 0;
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
        if (memcmp(cwd.dos + b, c[k].up, e - b) != 0) break;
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
                               enum listing_check check, listing_ptr *l, int *fits, int *err) {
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
    listing_ptr l;
    int fits;
    const dos_entry *e = c.len == 0 ? nullptr : lookup(*p, c, check, &l, &fits, &err);
    if (err) return err;
    if (!e) return ENOENT;
    if (!(e->attrib & DOS_ATTR_DIR)) return ENOTDIR;
    if (e->attrib & DOS_ATTR_SYSTEM) return EACCES;
    return place_push(p, *l, *e) == 0 ? 0 : errno;
}

/* One resolution of the components; CHECK_FRESH checks every directory
 * on the way, else the last one is checked as last says and the others
 * are trusted.  0 or an errno. */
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
    /* a relative path starts in the whole current directory */
    size_t first = rest[0] == '\\' ? shared_depth(cwd, comps, n) : 0;
    place_prefix(&t->dir, cwd, rest[0] == '\\' ? first : place_depth(&cwd));
    int err = 0;
    enum listing_check pass = fresh ? CHECK_FRESH : CHECK_TRUSTED;
    for (size_t i = first; i + 1 < n && !err; ++i) err = step_into(&t->dir, comps[i], pass);
    if (!err) {
        const struct path_comp &c = comps[n - 1];
        if (c.len == 0 || step_dots(&t->dir, c, &err)) {
            t->kind = TARGET_DIR;
            /* the directory itself was found in a trusted listing (or is
             * the cut of one): checked as the holder of a name would be */
            listing_ptr l;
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
    /* kept between calls: a resolution allocates no list of names */
    static struct path_comp comps[PATH_COMPS];
    size_t n = split_components(rest, comps);
    if (n == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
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

void target_host_into(const struct dos_target *t, std::string *out) {
    out->assign(t->dir.host);
    if (t->kind == TARGET_NAME && t->entry) {
        if (out->empty() || out->back() != '/') *out += '/';
        *out += entry_host(*t->listing, *t->entry);
    }
}

std::string target_host(const struct dos_target *t) {
    std::string r;
    target_host_into(t, &r);
    return r;
}

std::string target_new_host(const struct dos_target *t) {
    return host_join(t->dir.host, t->last);
}
