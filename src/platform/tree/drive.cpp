/*
 * drive.cpp - drives, their current directories, change directory,
 * the existence test, and start-up.
 *
 * Each drive is a host directory (UNTWINE_DRIVE_<L>, C: is "/" by default),
 * opened once at start and kept as a descriptor, with its own current
 * directory, kept as a place: the canonical DOS path, the host path below
 * the root and the identity of each directory on the way.  The host's own
 * working directory is read once at start and never changed.
 */
#include "platform/console/console.h"
#include "platform/tree/tree.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

struct dos_drive_state plat_drives[DOS_DRIVES];
int plat_cur_drive = 2;

/* ---- places -------------------------------------------------------------- */

void host_join_into(std::string &out, const std::string &dir, const char *name) {
    out.reserve(dir.size() + strlen(name) + 1);
    out = dir;
    if (!out.empty()) out += '/';
    out += name;
}

std::string host_join(const std::string &dir, const char *name) {
    std::string r;
    host_join_into(r, dir, name);
    return r;
}

void place_root(struct dos_place *p, int drive) {
    p->drive = drive;
    p->dos_len = 0;
    p->dos[0] = '\0'; /* the inline room holds the root's */
    p->host.clear();
    p->levels[0].dos_end = 0;
    p->levels[0].host_end = (uint32_t)p->host.size();
    p->levels[0].id = plat_drives[drive].root_id;
    p->levels_used = 1;
}

int place_push(struct dos_place *p, const dos_listing &l, const dos_entry &e) {
    char name[DOS_NAME_MAX + 1];
    entry_name(l, e, name);
    size_t n = strlen(name);
    if (p->levels_used == 0) {
        errno = ENOENT;
        return -1;
    }
    if (p->levels.reserve(p->levels_used + 1) != 0 || p->dos.reserve(p->dos_len + n + 2) != 0)
        return -1;
    p->dos[p->dos_len] = '\\';
    memcpy(p->dos.data() + p->dos_len + 1, name, n + 1);
    p->dos_len += 1 + n;
    /* in place: no new string per step */
    if (!p->host.empty()) p->host += '/';
    p->host += entry_host(l, e);
    struct place_level &lv = p->levels[p->levels_used++];
    lv.dos_end = (uint32_t)p->dos_len;
    lv.host_end = (uint32_t)p->host.size();
    lv.id.dev = 0;
    lv.id.ino = 0;
    if (e.attrib & DOS_ATTR_DIR) {
        lv.id.dev = l.dev;
        lv.id.ino = (ino_t)e.ino;
    }
    return 0;
}

void place_cut(struct dos_place *p, size_t depth) {
    if (depth + 1 >= p->levels_used) return;
    p->levels_used = depth + 1;
    p->dos_len = p->levels[depth].dos_end;
    p->dos[p->dos_len] = '\0';
    p->host.resize(p->levels[depth].host_end);
}

void place_prefix(struct dos_place *dst, const struct dos_place &src, size_t depth) {
    dst->drive = src.drive;
    dst->levels_used = 0;
    dst->dos_len = 0;
    dst->dos[0] = '\0';
    if (src.levels_used == 0) { /* never rooted */
        dst->host = src.host;
        return;
    }
    if (depth > src.levels_used - 1) depth = src.levels_used - 1;
    const struct place_level &lv = src.levels[depth];
    /* without room for the copy the place stays unrooted: every use of it
     * then fails */
    if (dst->levels.reserve(depth + 1) != 0 || dst->dos.reserve(lv.dos_end + 1) != 0) return;
    dst->levels_used = depth + 1;
    memcpy(dst->levels.data(), src.levels.data(), dst->levels_used * sizeof src.levels[0]);
    dst->dos_len = lv.dos_end;
    memcpy(dst->dos.data(), src.dos.data(), lv.dos_end);
    dst->dos[lv.dos_end] = '\0';
    /* room for what a resolution usually adds, so its steps do not grow
     * the host path one reallocation at a time */
    dst->host.reserve(lv.host_end + 128);
    dst->host.assign(src.host, 0, lv.host_end);
}

void place_copy(struct dos_place *dst, const struct dos_place &src) {
    place_prefix(dst, src, place_depth(&src));
}

size_t place_depth(const struct dos_place *p) {
    return p->levels_used == 0 ? 0 : p->levels_used - 1;
}

const char *place_dos(const struct dos_place *p) { return p->dos_len == 0 ? "\\" : p->dos.data(); }

/* ---- drives -------------------------------------------------------------- */

int dos_get_drive(void) { return plat_cur_drive; }

int dos_drive_mapped(int drive) {
    return drive >= 0 && drive < DOS_DRIVES && plat_drives[drive].mapped;
}

void dos_set_drive(int drive) {
    if (dos_drive_mapped(drive)) plat_cur_drive = drive;
}

int dos_get_cwd_string(std::string *out) {
    if (!out || !dos_drive_mapped(plat_cur_drive)) {
        errno = ENOENT;
        return -1;
    }
    out->assign(1, (char)('A' + plat_cur_drive));
    *out += ':';
    *out += place_dos(&plat_drives[plat_cur_drive].cwd);
    return 0;
}

int dos_get_cwd(char *buf, size_t size) {
    if (!buf || !dos_drive_mapped(plat_cur_drive)) {
        errno = ENOENT;
        return -1;
    }
    const char *p = place_dos(&plat_drives[plat_cur_drive].cwd);
    int n = snprintf(buf, size, "%c:%s", 'A' + plat_cur_drive, p);
    if (n < 0 || (size_t)n >= size) {
        if (size) buf[0] = '\0';
        errno = ERANGE;
        return -1;
    }
    return 0;
}

/* The directory a path names, checked afresh on the host: a real
 * directory (never a link) that the process can both read and enter; it
 * is left in t.dir. */
static int resolve_directory(const char *path, struct dos_target &t) {
    if (path_resolve(path, &t) != 0) return -1;
    if (t.kind == TARGET_NAME) {
        if (!t.entry) {
            errno = ENOENT;
            return -1;
        }
        if (!(t.entry->attrib & DOS_ATTR_DIR)) {
            errno = ENOTDIR;
            return -1;
        }
        if (place_push(&t.dir, *t.listing, *t.entry) != 0) return -1;
    }
    /* the directory itself, reached beneath the root and checked to be
     * the one the listings showed, and its rights afresh: a chmod of the
     * directory does not change its parent.  A name just found in its
     * parent's listing needs neither for a process that enters every
     * directory: the first read of its listing checks its identity. */
    if (t.kind != TARGET_NAME || dir_access_needed()) {
        struct stat st;
        int fd = place_open(t.dir, O_PATH, &st);
        if (fd < 0) return -1;
        int r = dir_access(fd, "");
        close_keep_errno(fd);
        if (r != 0) return -1;
    }
    return 0;
}

int dos_chdir(const char *path) {
    brk_poll();
    tree_let_go(); /* the walk's way is by path again from here */
    struct dos_target t;
    if (resolve_directory(path, t) != 0) return -1;
    place_copy(&plat_drives[t.dir.drive].cwd, t.dir);
    return 0;
}

int dos_exists(const char *path) {
    brk_poll();
    struct dos_target t;
    if (path_resolve(path, &t) != 0) return 0;
    if (t.kind == TARGET_DIR) return 1;
    return t.entry != nullptr;
}

void dos_explain_drive(int drive) {
    if (drive < 0 || drive >= DOS_DRIVES || plat_drives[drive].mapped) return;
    /* a variable set to what is no directory ends the start-up: here it
     * is unset */
    con_eprintf("UNTWINE: drive %c: is not mapped (set UNTWINE_DRIVE_%c to its host directory)\n",
                'A' + drive, 'A' + drive);
}

/* ---- start-up ------------------------------------------------------------ */

/* Maps every drive named in the environment; C: is "/" when unset. */
static int map_drives(void) {
    for (int d = 0; d < DOS_DRIVES; ++d) {
        char key[32];
        snprintf(key, sizeof key, "UNTWINE_DRIVE_%c", 'A' + d);
        const char *v = getenv(key);
        /* an empty value counts as unset */
        if ((!v || !*v) && d == 2) v = "/";
        if (!v || !*v) continue;
        char real[PATH_MAX];
        struct stat st;
        /* the root is opened once, here, and every later use of the drive
         * starts from this descriptor: whatever becomes of the path above
         * the root, the drive stays the directory it was at start.  The
         * one path string ever opened on a drive, and safe so: it is the
         * user's own setting, taken at start before any question, links
         * in it resolved as the user named them (realpath) */
        int fd = SYS(realpath)(v, real)
                     ? SYS(open)(real, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1;
        if (fd < 0 || SYS(fstat)(fd, &st) != 0) {
            if (fd >= 0) SYS(close)(fd);
            std::string shown;
            dos_escape_host(v, &shown);
            con_eprintf("UNTWINE: drive %c: is mapped to %s, which is no directory (%s)\n", 'A' + d,
                        shown.c_str(), key);
            return -1;
        }
        plat_drives[d].mapped = 1;
        plat_drives[d].root_fd = fd;
        plat_drives[d].root = real;
        plat_drives[d].root_id.dev = st.st_dev;
        plat_drives[d].root_id.ino = st.st_ino;
        place_root(&plat_drives[d].cwd, d);
    }
    return 0;
}

/* Length of root when it holds path (as a whole component), else -1. */
static long root_holds(const std::string &root, const std::string &path) {
    if (root == "/") return 1;
    if (path.compare(0, root.size(), root) != 0) return -1;
    if (path.size() == root.size() || path[root.size()] == '/') return (long)root.size();
    return -1;
}

/* The DOS form of a host directory below a drive's root, component by
 * component through the listing of each parent. */
static int dos_form_of(int drive, const std::string &host, struct dos_place *out) {
    place_root(out, drive);
    size_t pos = plat_drives[drive].root.size();
    while (pos < host.size()) {
        if (host[pos] == '/') ++pos;
        size_t end = host.find('/', pos);
        if (end == std::string::npos) end = host.size();
        std::string comp = host.substr(pos, end - pos);
        pos = end;
        if (comp.empty()) continue;
        dos_listing_ref l;
        if (listing_at(*out, CHECK_FRESH, &l) != 0) return -1;
        const dos_entry *hit = nullptr;
        for (size_t i = 0; i < l->count; ++i)
            if (comp == entry_host(*l, listing_entries(*l)[i])) hit = &listing_entries(*l)[i];
        if (!hit || !(hit->attrib & DOS_ATTR_DIR)) return -1;
        if (place_push(out, *l, *hit) != 0) return -1;
    }
    return 0;
}

/* The drive that holds the host working directory, and its DOS form. */
static int find_start_drive(void) {
    /* of any depth: the system allocates what it needs */
    char *got = SYS(getcwd)(nullptr, 0);
    if (!got) {
        con_eprintf("UNTWINE: the working directory cannot be read: %s\n", strerror(errno));
        return -1;
    }
    std::string cwd = got;
    free(got);
    const char *buf = cwd.c_str();
    int best = -1;
    long best_len = -1;
    for (int d = 0; d < DOS_DRIVES; ++d) {
        if (!plat_drives[d].mapped) continue;
        long n = root_holds(plat_drives[d].root, cwd);
        if (n > best_len) { /* the deepest root; the first letter on a tie */
            best = d;
            best_len = n;
        }
    }
    /* a host value reaches the screen only escaped */
    std::string shown;
    dos_escape_host(buf, &shown);
    if (best < 0) {
        con_eprintf("UNTWINE: the working directory %s lies on no drive (set UNTWINE_DRIVE_C)\n",
                    shown.c_str());
        return -1;
    }
    struct dos_place p;
    if (dos_form_of(best, cwd, &p) != 0) {
        con_eprintf("UNTWINE: the working directory %s has no DOS path on drive %c:\n",
                    shown.c_str(), 'A' + best);
        return -1;
    }
    place_copy(&plat_drives[best].cwd, p);
    plat_cur_drive = best;
    return 0;
}

/* UNTWINE_CWD_<L> for every drive but the start drive. */
static int set_start_dirs(void) {
    for (int d = 0; d < DOS_DRIVES; ++d) {
        char key[32];
        snprintf(key, sizeof key, "UNTWINE_CWD_%c", 'A' + d);
        const char *v = getenv(key);
        /* an unmapped drive has no directory to set: the variable is ignored */
        if (!v || !*v || d == plat_cur_drive || !plat_drives[d].mapped) continue;
        std::string path = std::string(1, (char)('A' + d)) + ":" + (v[0] == '\\' ? "" : "\\") + v;
        struct dos_target t;
        if (resolve_directory(path.c_str(), t) != 0) {
            std::string shown;
            dos_escape_host(v, &shown);
            con_eprintf("UNTWINE: %s=%s is no directory on drive %c:\n", key, shown.c_str(),
                        'A' + d);
            return -1;
        }
        place_copy(&plat_drives[d].cwd, t.dir);
    }
    return 0;
}

/*
 * A standard descriptor the program was started without would be handed
 * to the first file it opens: the answers would then be read from a work
 * file, and the screen and the error reports written into the log or the
 * spool file.  Each closed one is held open on /dev/null instead, so the
 * input is at its end and the texts go nowhere.
 */
static void hold_standard_fds(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (SYS(fcntl)(fd, F_GETFD) != -1 || errno != EBADF) continue;
        /* a fixed system device, no directory of a drive: no path
         * another user could swap */
        int held = SYS(open)("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOFOLLOW);
        if (held >= 0 && held != fd) {
            SYS(dup2)(held, fd);
            SYS(close)(held);
        }
    }
}

int dos_init(void) {
    hold_standard_fds();
    for (auto &d : plat_drives) {
        if (d.root_fd >= 0) SYS(close)(d.root_fd);
        d = dos_drive_state();
    }
    plat_cur_drive = 2;
    listing_reset();
    own_known_reset();
    tree_reset_rooms();
    alias_rounds_reset();
    pseudo_load();
    if (map_drives() != 0) return -1;
    if (find_start_drive() != 0) return -1;
    return set_start_dirs();
}
