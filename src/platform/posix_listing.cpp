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
#include <unistd.h>
#include <unordered_map>

unsigned long plat_listing_reads = 0;

/* ---- attributes ------------------------------------------------------- */

unsigned char attrib_of(int dirfd, const char *name, const struct stat *st) {
    unsigned char a = 0;
    if (S_ISREG(st->st_mode)) {
        a = DOS_ATTR_ARCHIVE;
        if (!(st->st_mode & S_IWUSR)) a |= DOS_ATTR_READONLY;
    } else if (S_ISDIR(st->st_mode)) {
        a = DOS_ATTR_DIR;
        if (faccessat(dirfd, name, R_OK | X_OK, AT_EACCESS) != 0) a |= DOS_ATTR_SYSTEM;
    } else {
        /* links, fifos, sockets, devices: never walked, offered or opened */
        a = DOS_ATTR_SYSTEM;
    }
    if (name[0] == '.') a |= DOS_ATTR_HIDDEN;
    return a;
}

/* ---- reading a directory -------------------------------------------- */

/* One host entry; 1 when it was added, 0 when it is gone, -1 on error. */
static int read_entry(int fd, const struct dirent *de, dos_entry *e) {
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
    e->host = de->d_name;
    e->attrib = attrib_of(fd, de->d_name, &st);
    e->size = S_ISREG(st.st_mode) ? (int64_t)st.st_size : 0;
    e->mtime = S_ISREG(st.st_mode) ? st.st_mtime : 0;
    return 1;
}

/* DOS names: the upper-case form of a valid 8.3 name unless another entry
 * has the same upper-case form, else the alias; then every DOS name that
 * stands for two entries is taken out, both of them. */
static void name_entries(std::vector<dos_entry> &v, std::vector<dos_entry> &colliding) {
    std::unordered_map<std::string, int> upper_count;
    char up[DOS_NAME_MAX + 1];
    for (const dos_entry &e : v)
        if (dos_valid_name(e.host.c_str()) && name_upper(e.host.c_str(), up, sizeof up) == 0)
            ++upper_count[up];
    for (dos_entry &e : v) {
        if (dos_valid_name(e.host.c_str()) && name_upper(e.host.c_str(), up, sizeof up) == 0 &&
            upper_count[up] == 1)
            memcpy(e.name, up, sizeof up);
        else
            dos_alias_for_host(e.host.c_str(), e.name);
    }
    std::sort(v.begin(), v.end(),
              [](const dos_entry &a, const dos_entry &b) { return strcmp(a.name, b.name) < 0; });
    size_t out = 0;
    for (size_t i = 0; i < v.size();) {
        size_t j = i + 1;
        while (j < v.size() && strcmp(v[j].name, v[i].name) == 0) ++j;
        if (j == i + 1) {
            if (out != i) v[out] = std::move(v[i]);
            ++out;
        } else {
            for (size_t k = i; k < j; ++k) colliding.push_back(std::move(v[k]));
        }
        i = j;
    }
    v.resize(out);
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

static int read_listing(const std::string &host_dir, std::shared_ptr<dos_listing> *out,
                        bool *racy) {
    struct timespec t0;
    clock_gettime(CLOCK_REALTIME, &t0);
    int fd = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    auto l = std::make_shared<dos_listing>();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    l->host_dir = host_dir;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->mtim = st.st_mtim;
    l->ctim = st.st_ctim;
    /* the stream owns fd from here; it still serves the *at calls */
    DIR *d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(d);
        if (!de) {
            err = errno;
            break;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        dos_entry e;
        int r = read_entry(fd, de, &e);
        if (r < 0) {
            err = errno;
            break;
        }
        if (r > 0) l->entries.push_back(std::move(e));
    }
    closedir(d);
    if (err) {
        errno = err;
        return -1;
    }
    name_entries(l->entries, l->colliding);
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

struct cache_slot {
    std::shared_ptr<dos_listing> listing;
    unsigned long long used;
    bool racy;
};

/* Bounds on what the cache keeps: the least recently used listings go
 * first, so a deep walk keeps its ancestors. */
enum { CACHE_MAX_LISTINGS = 4096, CACHE_MAX_ENTRIES = 262144 };

static std::unordered_map<std::string, cache_slot> g_cache;
static unsigned long long g_tick = 0;
static size_t g_entries = 0;

static void cache_trim(void) {
    if (g_cache.size() <= CACHE_MAX_LISTINGS && g_entries <= CACHE_MAX_ENTRIES) return;
    std::vector<std::pair<unsigned long long, const std::string *>> order;
    order.reserve(g_cache.size());
    for (auto &kv : g_cache) order.emplace_back(kv.second.used, &kv.first);
    std::sort(order.begin(), order.end());
    std::vector<std::string> gone;
    size_t n = g_cache.size(), entries = g_entries;
    for (auto &o : order) {
        if (n <= CACHE_MAX_LISTINGS * 3 / 4 && entries <= CACHE_MAX_ENTRIES * 3 / 4) break;
        if (o.first == g_tick) break;  /* never the one just read */
        gone.push_back(*o.second);
        entries -= g_cache[*o.second].listing->entries.size();
        --n;
    }
    for (auto &k : gone) listing_drop(k);
}

static bool same_stamp(const dos_listing &l, const struct stat &st) {
    return l.dev == st.st_dev && l.ino == st.st_ino && l.mtim.tv_sec == st.st_mtim.tv_sec &&
           l.mtim.tv_nsec == st.st_mtim.tv_nsec && l.ctim.tv_sec == st.st_ctim.tv_sec &&
           l.ctim.tv_nsec == st.st_ctim.tv_nsec;
}

int listing_get(const std::string &host_dir, listing_ptr *out) {
    struct stat st;
    if (fstatat(AT_FDCWD, host_dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    auto it = g_cache.find(host_dir);
    if (it != g_cache.end() && !it->second.racy && same_stamp(*it->second.listing, st)) {
        it->second.used = ++g_tick;
        *out = it->second.listing;
        return 0;
    }
    std::shared_ptr<dos_listing> l;
    bool racy = false;
    if (read_listing(host_dir, &l, &racy) != 0) return -1;
    listing_drop(host_dir);
    g_entries += l->entries.size();
    g_cache[host_dir] = cache_slot{l, ++g_tick, racy};
    *out = l;
    cache_trim();
    return 0;
}

void listing_drop(const std::string &host_dir) {
    auto it = g_cache.find(host_dir);
    if (it == g_cache.end()) return;
    g_entries -= it->second.listing->entries.size();
    g_cache.erase(it);
}

void listing_reset(void) {
    g_cache.clear();
    g_entries = 0;
}

const dos_entry *listing_find(const dos_listing &l, const char *dos_name) {
    auto it = std::lower_bound(
        l.entries.begin(), l.entries.end(), dos_name,
        [](const dos_entry &e, const char *n) { return strcmp(e.name, n) < 0; });
    if (it == l.entries.end() || strcmp(it->name, dos_name) != 0) return nullptr;
    return &*it;
}

static int host_upper_is(const std::string &host, const char *dos_name) {
    char up[DOS_NAME_MAX + 1];
    return name_upper(host.c_str(), up, sizeof up) == 0 && strcmp(up, dos_name) == 0;
}

int listing_name_taken(const dos_listing &l, const char *dos_name) {
    if (listing_find(l, dos_name)) return 1;
    for (const dos_entry &e : l.entries)
        if (host_upper_is(e.host, dos_name)) return 1;
    for (const dos_entry &e : l.colliding)
        if (strcmp(e.name, dos_name) == 0 || host_upper_is(e.host, dos_name)) return 1;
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
    place_push(p, e->name, e->host);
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
    if (t->kind == TARGET_NAME && t->entry) return host_join(t->dir.host, t->entry->host);
    return t->dir.host;
}

std::string target_new_host(const struct dos_target *t) {
    return host_join(t->dir.host, t->last);
}
