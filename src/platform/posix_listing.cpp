/*
 * posix_listing.cpp - host directories as sorted listings of DOS names,
 * the listing cache, and the resolution of DOS paths.
 *
 * A listing is read once and kept while the directory's (dev, ino, mtime,
 * ctime) stay the same, so a walk never reads an unchanged directory twice;
 * one fstatat per use checks it.  Resolution starts from the deepest
 * directory that the path shares with the drive's current directory, so the
 * walk's change into a subdirectory and back costs one look-up, not a walk
 * from the root.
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
#include <unordered_map>

unsigned long plat_listing_reads = 0;

/* ---- attributes ------------------------------------------------------- */

/* 1 when the process reads and enters every directory whatever its mode:
 * root with the capability that overrides the permission bits.  Asked
 * once; anyone else asks the system about each directory. */
static int dirs_always_enterable(void) {
    static int known = -1;
    if (known < 0) {
        known = 0;
        if (geteuid() == 0) {
            struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
            struct __user_cap_data_struct d[2];
            memset(d, 0, sizeof d);
            if (syscall(SYS_capget, &h, d) == 0)
                known = (d[0].effective & ((1u << CAP_DAC_OVERRIDE) |
                                           (1u << CAP_DAC_READ_SEARCH))) != 0;
        }
    }
    return known;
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
static int read_entry(int fd, const struct dirent *de, std::string *names, raw_entry *r) {
    struct stat st;
    memset(&st, 0, sizeof st);
    /* a directory or a non-file needs no status beyond its type */
    switch (de->d_type) {
    case DT_DIR: st.st_mode = S_IFDIR; break;
    case DT_LNK: st.st_mode = S_IFLNK; break;
    case DT_FIFO: st.st_mode = S_IFIFO; break;
    case DT_SOCK: st.st_mode = S_IFSOCK; break;
    case DT_CHR: st.st_mode = S_IFCHR; break;
    case DT_BLK: st.st_mode = S_IFBLK; break;
    default:
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : -1;
    }
    dos_entry *e = &r->e;
    e->host_off = (uint32_t)names->size();
    names->append(de->d_name, strlen(de->d_name) + 1);
    e->attrib = attrib_of(fd, de->d_name, &st);
    e->size = S_ISREG(st.st_mode) ? (int64_t)st.st_size : 0;
    e->mtime = S_ISREG(st.st_mode) ? (int64_t)st.st_mtime : 0;
    r->up = dos_valid_name(de->d_name) && name_upper(de->d_name, e->name, sizeof e->name) == 0;
    if (!r->up) dos_alias_for_host(de->d_name, e->name);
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

/* The listing as one block: header, entries, host names. */
static std::shared_ptr<dos_listing> pack_listing(const struct stat &st,
                                                 const std::vector<raw_entry> &v,
                                                 size_t visible, const std::string &names,
                                                 size_t *bytes) {
    size_t head = (sizeof(dos_listing) + alignof(dos_entry) - 1) / alignof(dos_entry) *
                  alignof(dos_entry);
    size_t size = head + v.size() * sizeof(dos_entry) + names.size() + 1;
    char *block = (char *)malloc(size);
    if (!block) return nullptr;
    dos_listing *l = (dos_listing *)block;
    dos_entry *entries = (dos_entry *)(block + head);
    char *name_block = block + head + v.size() * sizeof(dos_entry);
    for (size_t i = 0; i < v.size(); ++i) entries[i] = v[i].e;
    memcpy(name_block, names.data(), names.size());
    name_block[names.size()] = '\0';
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->mtim = st.st_mtim;
    l->ctim = st.st_ctim;
    l->entries = entries;
    l->count = visible;
    l->colliding = entries + visible;
    l->colliding_count = v.size() - visible;
    l->names = name_block;
    *bytes = size;
    return std::shared_ptr<dos_listing>(l, [](dos_listing *p) { free(p); });
}

static int read_listing(const std::string &host_dir, std::shared_ptr<dos_listing> *out,
                        bool *racy, size_t *bytes) {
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
    /* the stream owns fd from here; it still serves the *at calls */
    DIR *d = fdopendir(fd);
    if (!d) {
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
    int err = 0;
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(d);
        if (!de) {
            err = errno;
            break;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        raw_entry r;
        int got = read_entry(fd, de, &names, &r);
        if (got < 0) {
            err = errno;
            break;
        }
        if (got > 0) v.push_back(r);
    }
    closedir(d);
    if (!err && names.size() > UINT32_MAX) err = EOVERFLOW;
    if (err) {
        errno = err;
        return -1;
    }
    size_t visible = 0;
    name_entries(v, names, &visible);
    std::shared_ptr<dos_listing> l = pack_listing(st, v, visible, names, bytes);
    if (!l) {
        errno = ENOMEM;
        return -1;
    }
    ++plat_listing_reads;
    struct timespec edge = t0;
    edge.tv_nsec -= RACY_NS;
    if (edge.tv_nsec < 0) {
        edge.tv_nsec += 1000000000L;
        edge.tv_sec -= 1;
    }
    *racy = newer_or_equal(l->mtim, edge) || newer_or_equal(l->ctim, edge);
    *out = std::move(l);
    return 0;
}

/* ---- the cache ---------------------------------------------------------- */

/*
 * Keyed by the directory's identity, which its status gives at every use
 * anyway, so no host path is stored.  Bounded by bytes, not by count: a
 * walk of a large tree keeps all it can within a small, fixed memory, and
 * the least recently used listings go first, so a deep walk keeps its
 * ancestors.
 */
struct cache_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const cache_key &o) const { return dev == o.dev && ino == o.ino; }
};

struct cache_key_hash {
    size_t operator()(const cache_key &k) const {
        return std::hash<unsigned long long>()((unsigned long long)k.ino * 0x9E3779B97F4A7C15ull ^
                                               (unsigned long long)k.dev);
    }
};

struct cache_slot {
    std::shared_ptr<dos_listing> listing;
    unsigned long long used;
    size_t bytes;
    bool racy;
};

enum : size_t {
    CACHE_BUDGET = 9u * 1024 * 1024,
    /* what a slot costs beside its block: table node, bucket, shared count */
    CACHE_SLOT_COST = 112
};

static std::unordered_map<cache_key, cache_slot, cache_key_hash> g_cache;
static unsigned long long g_tick = 0;
static size_t g_bytes = 0;

static void cache_erase(std::unordered_map<cache_key, cache_slot, cache_key_hash>::iterator it) {
    g_bytes -= it->second.bytes;
    g_cache.erase(it);
}

static void cache_trim(void) {
    if (g_bytes <= CACHE_BUDGET) return;
    std::vector<std::pair<unsigned long long, cache_key>> order;
    order.reserve(g_cache.size());
    for (auto &kv : g_cache) order.emplace_back(kv.second.used, kv.first);
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    /* down to three quarters, so a trim is not paid at every new listing */
    for (auto &o : order) {
        if (g_bytes <= CACHE_BUDGET / 4 * 3) break;
        if (o.first == g_tick) break;  /* never the one just read */
        cache_erase(g_cache.find(o.second));
    }
}

static bool same_stamp(const dos_listing &l, const struct stat &st) {
    return l.mtim.tv_sec == st.st_mtim.tv_sec && l.mtim.tv_nsec == st.st_mtim.tv_nsec &&
           l.ctim.tv_sec == st.st_ctim.tv_sec && l.ctim.tv_nsec == st.st_ctim.tv_nsec;
}

int listing_get(const std::string &host_dir, listing_ptr *out) {
    struct stat st;
    if (fstatat(AT_FDCWD, host_dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    cache_key key = {st.st_dev, st.st_ino};
    auto it = g_cache.find(key);
    if (it != g_cache.end()) {
        if (!it->second.racy && same_stamp(*it->second.listing, st)) {
            it->second.used = ++g_tick;
            *out = it->second.listing;
            return 0;
        }
        cache_erase(it);
    }
    std::shared_ptr<dos_listing> l;
    bool racy = false;
    size_t bytes = 0;
    if (read_listing(host_dir, &l, &racy, &bytes) != 0) return -1;
    /* read under the identity the directory has now (it may have been
     * replaced between the status and the read) */
    key = cache_key{l->dev, l->ino};
    auto old = g_cache.find(key);
    if (old != g_cache.end()) cache_erase(old);
    bytes += CACHE_SLOT_COST;
    g_bytes += bytes;
    g_cache[key] = cache_slot{l, ++g_tick, bytes, racy};
    *out = l;
    cache_trim();
    return 0;
}

void listing_drop(const std::string &host_dir) {
    /* a directory that is gone has nothing to drop: one that takes its
     * place has another identity or a newer time stamp */
    struct stat st;
    if (fstatat(AT_FDCWD, host_dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    auto it = g_cache.find(cache_key{st.st_dev, st.st_ino});
    if (it != g_cache.end()) cache_erase(it);
}

void listing_reset(void) {
    g_cache.clear();
    g_bytes = 0;
}

const dos_entry *listing_find(const dos_listing &l, const char *dos_name) {
    const dos_entry *end = l.entries + l.count;
    const dos_entry *it = std::lower_bound(
        l.entries, end, dos_name,
        [](const dos_entry &e, const char *n) { return strcmp(e.name, n) < 0; });
    if (it == end || strcmp(it->name, dos_name) != 0) return nullptr;
    return it;
}

static int host_upper_is(const char *host, const char *dos_name) {
    char up[DOS_NAME_MAX + 1];
    return name_upper(host, up, sizeof up) == 0 && strcmp(up, dos_name) == 0;
}

int listing_name_taken(const dos_listing &l, const char *dos_name) {
    if (listing_find(l, dos_name)) return 1;
    for (size_t i = 0; i < l.count; ++i)
        if (host_upper_is(entry_host(l, l.entries[i]), dos_name)) return 1;
    for (size_t i = 0; i < l.colliding_count; ++i) {
        const dos_entry &e = l.colliding[i];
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

/* The components of a path after its drive; an empty last one stands for
 * a trailing backslash, or for the root itself. */
static void split_components(const char *rest, std::vector<std::string> *out) {
    const char *p = rest;
    if (*p == '\\') ++p;
    for (;;) {
        const char *e = strchr(p, '\\');
        if (!e) {
            out->push_back(p);
            return;
        }
        out->emplace_back(p, (size_t)(e - p));
        p = e + 1;
    }
}

/* How many leading components of the path are those of the current
 * directory, so resolution can start there (never the last component). */
static size_t shared_depth(const struct dos_place &cwd, const std::vector<std::string> &c) {
    size_t k = 0;
    size_t depth = place_depth(&cwd);
    while (k < depth && k + 1 < c.size()) {
        size_t b = cwd.dos_ends[k] + 1, e = cwd.dos_ends[k + 1];
        const std::string &comp = c[k];
        if (comp.size() != e - b) break;
        char up[DOS_NAME_MAX + 1];
        if (name_upper(comp.c_str(), up, sizeof up) != 0) break;
        if (cwd.dos.compare(b, e - b, up) != 0) break;
        ++k;
    }
    return k;
}

/* "." stays, ".." goes up within the drive. 1 when comp was one of them. */
static int step_dots(struct dos_place *p, const std::string &comp, int *err) {
    if (comp == ".") return 1;
    if (comp != "..") return 0;
    size_t depth = place_depth(p);
    if (depth == 0)
        *err = ENOENT;
    else
        place_cut(p, depth - 1);
    return 1;
}

/* Looks a name up in the listing of p; the listing stays in *l. */
static const dos_entry *lookup(const struct dos_place &p, const std::string &comp,
                               listing_ptr *l, int *fits, int *err) {
    *fits = 1;
    if (listing_get(p.host, l) != 0) {
        *err = errno;
        return nullptr;
    }
    char up[DOS_NAME_MAX + 1];
    if (name_upper(comp.c_str(), up, sizeof up) != 0) {
        *fits = 0;
        return nullptr;
    }
    return listing_find(**l, up);
}

/* One component on the way: ".", "..", or a directory to go into (never a
 * link, nor one the process cannot read and enter).  0 or an errno. */
static int step_into(struct dos_place *p, const std::string &c) {
    int err = 0;
    if (step_dots(p, c, &err)) return err;
    listing_ptr l;
    int fits;
    const dos_entry *e = c.empty() ? nullptr : lookup(*p, c, &l, &fits, &err);
    if (err) return err;
    if (!e) return ENOENT;
    if (!(e->attrib & DOS_ATTR_DIR)) return ENOTDIR;
    if (e->attrib & DOS_ATTR_SYSTEM) return EACCES;
    place_push(p, e->name, entry_host(*l, *e));
    return 0;
}

int path_resolve(const char *path, struct dos_target *t) {
    int drive;
    const char *rest;
    if (path_split(path, &drive, &rest) != 0) return -1;
    std::vector<std::string> comps;
    split_components(rest, &comps);
    t->drive = drive;
    t->dir = plat_drives[drive].cwd;
    size_t first = 0;
    if (rest[0] == '\\') {
        first = shared_depth(t->dir, comps);
        place_cut(&t->dir, first);
    }
    int err = 0;
    for (size_t i = first; i + 1 < comps.size() && !err; ++i) err = step_into(&t->dir, comps[i]);
    if (!err) {
        const std::string &c = comps.back();
        if (c.empty() || step_dots(&t->dir, c, &err)) {
            t->kind = TARGET_DIR;
        } else {
            t->kind = TARGET_NAME;
            t->entry = lookup(t->dir, c, &t->listing, &t->last_fits, &err);
            if (t->last_fits) name_upper(c.c_str(), t->last, sizeof t->last);
        }
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

std::string target_host(const struct dos_target *t) {
    if (t->kind == TARGET_NAME && t->entry)
        return host_join(t->dir.host, entry_host(*t->listing, *t->entry));
    return t->dir.host;
}

std::string target_new_host(const struct dos_target *t) {
    return host_join(t->dir.host, t->last);
}
