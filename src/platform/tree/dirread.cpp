/*
 * dirread.cpp - reading one host directory into a listing: the
 * attributes of its entries, their DOS names and aliases, and the sorted
 * block the cache keeps.
 *
 * A directory is read from a descriptor opened beneath its drive's root,
 * straight from the system's records; a file's status is not read here
 * but when a search first asks for it.
 */
#include "platform/tree/tree.h"
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

std::atomic<unsigned long> plat_listing_reads{0};

/* ---- attributes ------------------------------------------------------- */

/* 1 when the process reads and enters every directory whatever its mode:
 * root with the capability that overrides the permission bits.  Asked
 * once per dos_init (a process that gave up root since asks again);
 * anyone else asks the system about each directory. */
static int g_enterable = -1;

void dirread_reset(void) { g_enterable = -1; }

bool host_has_capability(int cap) {
    struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct d[2];
    memset(d, 0, sizeof d);
    if (cap < 0 || cap >= 64 || syscall(SYS_capget, &h, d) != 0) return false;
    return (d[cap / 32].effective & (1u << (cap % 32))) != 0;
}

static int dirs_always_enterable(void) {
    if (g_enterable < 0)
        g_enterable = geteuid() == 0 && (host_has_capability(CAP_DAC_OVERRIDE) ||
                                         host_has_capability(CAP_DAC_READ_SEARCH));
    return g_enterable;
}

int dir_access_needed(void) { return !dirs_always_enterable(); }

int dir_access(int dirfd, const char *name) {
    if (dirs_always_enterable()) return 0;
    /* the name itself, never what a link there points to; "" asks about
     * dirfd (faccessat2, whose flags the older call ignores) */
    int flags = AT_EACCESS | (name[0] ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH);
    if (SYS(faccessat2)(dirfd, name, R_OK | X_OK, flags) == 0) return 0;
    /* a kernel without it: the read of the directory, through a checked
     * descriptor, tells what the mode would */
    return errno == ENOSYS ? 0 : -1;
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

/* An entry while its directory is read, with its DOS name in full: up
 * tells that the name is the upper-case form of its host name, not an
 * alias. */
struct raw_entry {
    dos_entry e;
    char name[DOS_NAME_MAX + 1];
    bool up;
    bool kept; /* its name is a further alias given it earlier in the run */
};

static bool name_less(const raw_entry &a, const raw_entry &b) { return strcmp(a.name, b.name) < 0; }

void entry_name(const dos_listing &l, const dos_entry &e, char out[DOS_NAME_MAX + 1]) {
    const char *s = entry_host(l, e);
    if (e.flags & ENTRY_ALIAS) s += strlen(s) + 1;
    /* either is valid by construction: an alias, already upper case, or a
     * valid 8.3 host name, which only needs its letters raised */
    size_t i = 0;
    for (; i < DOS_NAME_MAX && s[i]; ++i)
        out[i] = (s[i] >= 'a' && s[i] <= 'z') ? (char)(s[i] - 'a' + 'A') : s[i];
    memset(out + i, 0, DOS_NAME_MAX + 1 - i);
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
    case DT_DIR: st.st_mode = S_IFDIR; break;
    case DT_LNK: st.st_mode = S_IFLNK; break;
    case DT_FIFO: st.st_mode = S_IFIFO; break;
    case DT_SOCK: st.st_mode = S_IFSOCK; break;
    case DT_CHR: st.st_mode = S_IFCHR; break;
    case DT_BLK: st.st_mode = S_IFBLK; break;
    default:
        if (SYS(fstatat)(fd, host_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : -1;
        ino = st.st_ino;
    }
    dos_entry *e = &r->e;
    e->host_off = (uint32_t)names->size();
    names->append(host_name, strlen(host_name) + 1);
    e->attrib = attrib_of(fd, host_name, &st);
    e->ino = (uint64_t)ino;
    e->flags = status_read ? ENTRY_STATUS_READ : 0;
    if ((e->attrib & (DOS_ATTR_DIR | DOS_ATTR_SYSTEM)) == (DOS_ATTR_DIR | DOS_ATTR_SYSTEM))
        e->flags |= ENTRY_DENIED;
    memset(r->name, 0, sizeof r->name);
    r->kept = false;
    r->up = dos_valid_name(host_name) && name_upper(host_name, r->name, sizeof r->name) == 0;
    if (!r->up) {
        memset(r->name, 0, sizeof r->name);
        dos_alias_for_host(host_name, r->name);
    }
    return 1;
}

/* Whether entry a keeps a DOS name it shares before entry b does: a name
 * that is its own host name in upper case, then one the entry had before,
 * then the first host name in byte order. */
static bool keeps_before(const raw_entry &a, const raw_entry &b, const std::string &names) {
    if (a.up != b.up) return a.up;
    if (a.kept != b.kept) return a.kept;
    return strcmp(names.c_str() + a.e.host_off, names.c_str() + b.e.host_off) < 0;
}

/*
 * The further aliases given in this run, by the entry: its directory's
 * device and inode, its own inode and its host name.  A name keeps the
 * alias it was given while it is free, also once the name it made way for
 * has gone: a copy listed or offered under it is found under it again
 * after a deletion beside it.  Few (collisions are rare); helpers read
 * directories too, so behind a lock, and not looked at while empty.
 */
struct round_key {
    uint64_t dev, dir, ino;
    std::string host;
    bool operator==(const round_key &o) const {
        return dev == o.dev && dir == o.dir && ino == o.ino && host == o.host;
    }
};
struct round_hash {
    size_t operator()(const round_key &k) const {
        return std::hash<std::string>()(k.host) ^ (size_t)(k.ino * 0x9E3779B97F4A7C15ull) ^
               (size_t)(k.dir << 17) ^ (size_t)k.dev;
    }
};
static std::mutex g_rounds_lock;
static std::unordered_map<round_key, uint32_t, round_hash> g_rounds;
static std::atomic<bool> g_rounds_any{false};

static round_key key_of(const struct stat &dir, const raw_entry &r, const std::string &names) {
    return {(uint64_t)dir.st_dev, (uint64_t)dir.st_ino, r.e.ino, names.c_str() + r.e.host_off};
}

/* The further aliases remembered for entries of v, given them again:
 * true when a name changed. */
static bool remembered_rounds(std::vector<raw_entry> &v, const std::string &names,
                              const struct stat &dir) {
    if (!g_rounds_any.load(std::memory_order_acquire)) return false;
    bool changed = false;
    std::lock_guard<std::mutex> hold(g_rounds_lock);
    for (raw_entry &r : v) {
        auto it = g_rounds.find(key_of(dir, r, names));
        if (it == g_rounds.end()) continue;
        memset(r.name, 0, sizeof r.name);
        alias_of_round(names.c_str() + r.e.host_off, it->second, r.name);
        r.up = false;
        r.kept = true;
        changed = true;
    }
    return changed;
}

static void remember_round(const struct stat &dir, const raw_entry &r, const std::string &names,
                           uint32_t round) {
    std::lock_guard<std::mutex> hold(g_rounds_lock);
    g_rounds[key_of(dir, r, names)] = round;
    g_rounds_any.store(true, std::memory_order_release);
}

void alias_rounds_reset(void) {
    std::lock_guard<std::mutex> hold(g_rounds_lock);
    g_rounds.clear();
    g_rounds_any.store(false, std::memory_order_release);
}

/* Rounds of further aliases a name may take before it is given up as
 * colliding: far more than a directory's names can ever need, in 36^5. */
enum { ALIAS_ROUNDS = 1000 };

/* Where two host names of one directory come to the same DOS name (their
 * aliases collide, or an alias is another entry's own name), the one that
 * keeps it keeps it and each other, in byte order, takes further aliases
 * until one is free: every entry is reached by exactly one name.  v is
 * sorted by DOS name.  true when a name changed. */
static bool separate_collisions(std::vector<raw_entry> &v, const std::string &names,
                                const struct stat &dir) {
    bool any = false;
    for (size_t i = 0; i + 1 < v.size() && !any; ++i) any = strcmp(v[i].name, v[i + 1].name) == 0;
    if (!any) return false;
    std::unordered_set<std::string> taken;
    for (const raw_entry &r : v) taken.insert(r.name);
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        while (j < v.size() && strcmp(v[j].name, v[i].name) == 0) ++j;
        std::sort(
            v.begin() + (long)i, v.begin() + (long)j,
            [&](const raw_entry &a, const raw_entry &b) { return keeps_before(a, b, names); });
        for (size_t k = i + 1; k < j; ++k) {
            char again[DOS_NAME_MAX + 1];
            const char *host = names.c_str() + v[k].e.host_off;
            for (uint32_t round = 1; round <= ALIAS_ROUNDS; ++round) {
                memset(again, 0, sizeof again);
                alias_of_round(host, round, again);
                if (taken.insert(again).second) {
                    memcpy(v[k].name, again, sizeof again);
                    v[k].up = false;
                    remember_round(dir, v[k], names, round);
                    break;
                }
            }
        }
        i = j;
    }
    return true;
}

/* DOS names: the upper-case form of a valid 8.3 name unless another entry
 * has the same upper-case form, else the alias; then every DOS name that
 * stands for two entries is given to one of them, the others taking
 * further aliases (one that found none free is taken out, with all that
 * share its name).  Sorted first, equal upper-case forms are neighbours. */
static void name_entries(std::vector<raw_entry> &v, const std::string &names,
                         const struct stat &dir, size_t *visible) {
    std::sort(v.begin(), v.end(), name_less);
    bool realiased = false;
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1, ups = v[i].up;
        while (j < v.size() && strcmp(v[j].name, v[i].name) == 0) ups += v[j++].up;
        if (ups > 1) {
            for (size_t k = i; k < j; ++k) {
                if (!v[k].up) continue;
                memset(v[k].name, 0, sizeof v[k].name);
                dos_alias_for_host(names.c_str() + v[k].e.host_off, v[k].name);
                v[k].up = false;
                realiased = true;
            }
        }
        i = j;
    }
    if (remembered_rounds(v, names, dir)) realiased = true;
    if (realiased) std::sort(v.begin(), v.end(), name_less);
    if (separate_collisions(v, names, dir)) std::sort(v.begin(), v.end(), name_less);
    /* the visible ones to the front, in order; the colliding ones after
     * (none, unless a name ran out of further aliases) */
    std::vector<raw_entry> colliding;
    size_t out = 0;
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        while (j < v.size() && strcmp(v[j].name, v[i].name) == 0) ++j;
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

/*
 * A directory changed so shortly before it was read that a later change
 * could carry the same time stamp (the host's clock tick): such a listing
 * serves the call that read it and is read again at the next use.
 */
enum { RACY_NS = 50 * 1000 * 1000 };

/* The listing as one block: header, entries, host names, each alias
 * after its host name; no holds yet.  nullptr with errno when it cannot
 * be made. */
static dos_listing *pack_listing(const struct stat &st, const std::vector<raw_entry> &v,
                                 size_t visible, const std::string &names) {
    size_t head = sizeof(dos_listing) + v.size() * sizeof(dos_entry);
    size_t text = 0;
    for (const raw_entry &r : v)
        text += strlen(names.c_str() + r.e.host_off) + 1 + (r.up ? 0 : strlen(r.name) + 1);
    size_t size = head + text + 1;
    if (size > UINT32_MAX / 2) {
        errno = EOVERFLOW; /* the offsets and the cost are 32 bits */
        return nullptr;
    }
    char *block = (char *)SYS(malloc)(size);
    if (!block) {
        errno = ENOMEM;
        return nullptr;
    }
    dos_listing *l = (dos_listing *)block;
    dos_entry *entries = (dos_entry *)(block + sizeof(dos_listing));
    size_t at = head;
    for (size_t i = 0; i < v.size(); ++i) {
        const char *host = names.c_str() + v[i].e.host_off;
        size_t n = strlen(host) + 1;
        entries[i] = v[i].e;
        entries[i].head = name_head(v[i].name);
        entries[i].host_off = (uint32_t)at;
        memcpy(block + at, host, n);
        at += n;
        if (!v[i].up) {
            entries[i].flags |= ENTRY_ALIAS;
            size_t a = strlen(v[i].name) + 1;
            memcpy(block + at, v[i].name, a);
            at += a;
        }
    }
    block[at] = '\0';
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->mtime_ns = stamp_ns(st.st_mtim);
    l->ctime_ns = stamp_ns(st.st_ctim);
    l->used = 0;
    l->checked = 0;
    l->count = (uint32_t)visible;
    l->colliding_count = (uint32_t)(v.size() - visible);
    l->bytes = (uint32_t)size;
    l->refs = 0;
    l->fd_handle = nullptr;
    l->fd_slot = 0;
    l->racy = false;
    return l;
}

/* The count is a plain one: only the main thread holds and lets go of a
 * listing (a helper hands over what it read, held by nobody). */
void plat_listing_hold(const dos_listing *l) {
    assert(!host_on_helper());
    dos_listing *m = const_cast<dos_listing *>(l);
    assert(m->refs < (1u << 31) - 1);
    m->refs = m->refs + 1u;
}

void plat_listing_release(const dos_listing *l) {
    assert(!host_on_helper());
    dos_listing *m = const_cast<dos_listing *>(l);
    assert(m->refs > 0);
    m->refs = m->refs - 1u;
    if (m->refs != 0) return;
    dirfd_forget(*m);
    free(m);
}

/* The entries of the open directory fd into v and names, straight from
 * the system's records: a directory stream would ask again for the status
 * and the flags that the open has settled.  0 or an errno. */
/*
 * File systems whose directory read fills the buffer until the next entry
 * does not fit or the directory ends: on them a read that leaves room for
 * the largest entry has reached the end, and the read that would return
 * nothing is not made.  Any other (a network or a user-space one may
 * return less before the end) is read until it returns nothing.  Known
 * by statfs type, once per device.  A signal during the read can also
 * leave room (see plat_signal_seen): then the next read is made.
 */
static const unsigned long FILLS_WHOLE[] = {
    0xEF53,     /* ext2, ext3, ext4 */
    0x01021994, /* tmpfs */
    0x58465342, /* xfs */
    0x9123683E, /* btrfs */
};
enum { LARGEST_ENTRY = 280, FS_SEEN = 16 };

static int fills_whole(int fd, dev_t dev) {
    /* each thread its own: a helper reads directories too */
    static thread_local struct {
        dev_t dev;
        int whole;
    } seen[FS_SEEN];
    static thread_local size_t count, next;
    for (size_t i = 0; i < count; ++i)
        if (seen[i].dev == dev) return seen[i].whole;
    struct statfs sf;
    int whole = 0;
    if (SYS(fstatfs)(fd, &sf) == 0)
        for (unsigned long t : FILLS_WHOLE)
            if ((unsigned long)sf.f_type == t) whole = 1;
    size_t i = count < FS_SEEN ? count++ : next++ % FS_SEEN;
    seen[i].dev = dev;
    seen[i].whole = whole;
    return whole;
}

static int read_entries(int fd, dev_t dev, std::vector<raw_entry> *v, std::string *names) {
    alignas(struct dirent64) static thread_local char buf[32768];
    for (;;) {
        unsigned signals = plat_signal_count();
        ssize_t n = SYS(getdents64)(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        /* a helper blocks every signal it could take: none cut its read
         * short; the main thread counts those its handlers took */
        int ended = (size_t)n + LARGEST_ENTRY <= sizeof buf && fills_whole(fd, dev) &&
                    (host_on_helper() || plat_signal_count() == signals);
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
        if (ended) return 0;
    }
}

/* Monotonic nanoseconds: when a status was read, for RECHECK_NS. */
long long mono_ns(void) {
    struct timespec t;
    SYS(clock_gettime)(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int read_listing(int fd, const struct stat &st, long long mono, dos_listing **out) {
    struct timespec t0;
    SYS(clock_gettime)(CLOCK_REALTIME, &t0);
    /* kept between reads: their memory is reused, not allocated anew */
    static thread_local std::vector<raw_entry> v;
    static thread_local std::string names;
    v.clear();
    names.clear();
    int err = read_entries(fd, st.st_dev, &v, &names);
    if (!err && names.size() > UINT32_MAX) err = EOVERFLOW;
    if (err) {
        errno = err;
        return -1;
    }
    size_t visible = 0;
    name_entries(v, names, st, &visible);
    dos_listing *l = pack_listing(st, v, visible, names);
    if (!l) return -1;
    ++plat_listing_reads;
    struct timespec edge = t0;
    edge.tv_nsec -= RACY_NS;
    if (edge.tv_nsec < 0) {
        edge.tv_nsec += 1000000000L;
        edge.tv_sec -= 1;
    }
    l->racy = l->mtime_ns >= stamp_ns(edge) || l->ctime_ns >= stamp_ns(edge);
    l->checked = mono;
    *out = l;
    return 0;
}
