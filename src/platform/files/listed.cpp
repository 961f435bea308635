/*
 * listed.cpp - deleting and renaming a copy as it was listed.
 *
 * The copy's directory is reached from the drive's root along the table
 * of listed directories, each step one host name opened without following
 * a link and checked to be the directory listed; the copy must then be the
 * very file shown (its inode, size and modification time).  The system
 * call is made in that checked directory's descriptor, so a later swap of
 * its name, or of any directory above it, cannot move the action; only a
 * change of the entry itself, by whoever may write that one directory,
 * remains between the check and the call.
 *
 * Test mode makes every one of these checks and stops just before the
 * call: what the call itself would refuse (a directory that may not be
 * written, another user's entry of a sticky directory, another file
 * system) is asked of the system instead, so that a dry run reports the
 * failure the real one would.
 */
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

void file_id_of(const struct stat &st, struct dos_file_id *id) {
    id->dev = (uint64_t)st.st_dev;
    id->ino = (uint64_t)st.st_ino;
    id->size = (int64_t)st.st_size;
    id->mtime_ns = stamp_ns(st.st_mtim);
}

/* Whether st is the file f was shown as. */
static bool is_shown(const struct dos_listed *f, const struct stat &st) {
    struct dos_file_id now;
    file_id_of(st, &now);
    return S_ISREG(st.st_mode) && same_version(now, f->id);
}

/* The copy's status in its open directory, checked to be as shown. */
static int check_shown(const struct dos_listed *f, int dirfd, const char *host, struct stat *st) {
    if (SYS(fstatat)(dirfd, host, st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!is_shown(f, *st)) {
        errno = DOS_ECHANGED;
        return -1;
    }
    /* the run's own log and work files are never acted on, whatever
     * drive or path they were reached by */
    if (own_file_is(st->st_dev, st->st_ino)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int listed_open(const struct dos_listed *f, struct listed_file *out) {
    char up[DOS_NAME_MAX + 1];
    if (!f || path_last_upper(f->path, up) != 0) return -1;
    out->dirfd.reset(dirtab_open_checked(f->dir, O_RDONLY, &out->dir_st, &out->drive));
    if (!out->dirfd.ok()) return -1;
    out->dir = f->dir;
    /* the host name the DOS name stands for in the directory as it is now */
    dos_listing_ref l;
    if (listing_of_checked(out->dirfd.get(), out->dir_st, &l) != 0) return -1;
    const dos_entry *e = listing_find(*l, up);
    if (!e) {
        errno = ENOENT;
        return -1;
    }
    out->host.assign(entry_host(*l, *e));
    return check_shown(f, out->dirfd.get(), out->host.c_str(), &out->st);
}

int listed_recheck(const struct dos_listed *f, const struct listed_file &lf) {
    struct stat st;
    return check_shown(f, lf.dirfd.get(), lf.host.c_str(), &st);
}

void sync_dir(int dirfd) {
    int e = errno;
    while (SYS(fsync)(dirfd) != 0 && errno == EINTR) {}
    errno = e;
}

/* The program changed the listed directory: its listing is read again. */
static void listed_dir_changed(const struct listed_file &lf) {
    listing_drop_id(lf.dir_st.st_dev, lf.dir_st.st_ino);
}

int entry_change_allowed(int dirfd, const struct stat &dir_st, const struct stat *st) {
    /* a directory to be written and searched: EACCES, EROFS on a read-only
     * mount, EPERM when it is immutable, as unlink and rename would say */
    if (SYS(faccessat2)(dirfd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0 && errno != ENOSYS)
        return -1;
    /* in a sticky directory only the file's owner, the directory's owner
     * and a process that may act on others' files remove an entry */
    if (!st || !(dir_st.st_mode & S_ISVTX)) return 0;
    uid_t me = geteuid();
    if (me != st->st_uid && me != dir_st.st_uid && !host_has_capability(CAP_FOWNER)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

/* The deletion, or with check_only all its checks and what the unlink
 * would refuse, nothing done. */
static int delete_listed(const struct dos_listed *f, bool check_only) {
    brk_poll();
    con_out_flush(); /* a reader that went away stops the run before it */
    struct listed_file lf;
    if (listed_open(f, &lf) != 0) return -1;
    /* read-only means read-only, for root as well */
    if (!(lf.st.st_mode & S_IWUSR)) {
        errno = EACCES;
        return -1;
    }
    if (check_only) return entry_change_allowed(lf.dirfd.get(), lf.dir_st, &lf.st);
    if (plat_delete_hook) plat_delete_hook();
    int r = SYS(unlinkat)(lf.dirfd.get(), lf.host.c_str(), 0);
    int e = errno;
    listed_dir_changed(lf);
    /* done is done: the directory on the disk before the report and the
     * log line say so (a sync that fails tells of a disk failing, but the
     * entry is gone: the deletion stands) */
    if (r == 0) sync_dir(lf.dirfd.get());
    strays_clear(lf.dirfd.get());
    errno = e;
    return r == 0 ? 0 : -1;
}

int dos_delete_listed(const struct dos_listed *f) { return delete_listed(f, false); }
int dos_delete_listed_check(const struct dos_listed *f) { return delete_listed(f, true); }

/* Whether two open directories lie on one mount, as a rename asks: two
 * views of one file system (a bind mount) are two mounts.  A kernel that
 * tells no mount has them told by their device alone. */
static bool same_mount(int a, const struct stat &a_st, int b, const struct stat &b_st) {
    if (a_st.st_dev != b_st.st_dev) return false;
    struct statx sa, sb;
    if (SYS(statx)(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &sa) != 0 ||
        SYS(statx)(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &sb) != 0 ||
        !(sa.stx_mask & sb.stx_mask & STATX_MNT_ID))
        return true;
    return sa.stx_mnt_id == sb.stx_mnt_id;
}

/* What renameat2 itself would refuse of the copy lf moved into to_dir,
 * in the order it asks: another mount, then either directory. */
static int move_allowed(const struct listed_file &lf, int to_dir) {
    struct stat to_st;
    if (SYS(fstat)(to_dir, &to_st) != 0) return -1;
    if (!same_mount(lf.dirfd.get(), lf.dir_st, to_dir, to_st)) {
        errno = EXDEV;
        return -1;
    }
    if (entry_change_allowed(lf.dirfd.get(), lf.dir_st, &lf.st) != 0) return -1;
    return entry_change_allowed(to_dir, to_st, nullptr);
}

/* The rename, or with check_only all its checks and what the rename
 * would refuse, nothing done. */
static int rename_listed(const struct dos_listed *f, const char *new_path, bool check_only) {
    brk_poll();
    con_out_flush(); /* a reader that went away stops the run before it */
    if (!new_path) {
        errno = EINVAL;
        return -1;
    }
    struct listed_file lf;
    if (listed_open(f, &lf) != 0) return -1;
    struct dos_target to;
    if (resolve_new_name(new_path, lf.drive, &to) != 0) return -1;
    /* for reading, so that it can be synced */
    owned_fd to_dir(target_dir_open(&to, O_RDONLY));
    if (!to_dir.ok()) return -1;
    int r = listed_recheck(f, lf);
    if (check_only) return r == 0 ? move_allowed(lf, to_dir.get()) : r;
    if (r == 0) r = rename_noreplace(lf.dirfd.get(), lf.host.c_str(), to_dir.get(), to.last, true);
    int e = errno;
    /* both directories on the disk before the report and the log line */
    if (r == 0) {
        sync_dir(to_dir.get());
        sync_dir(lf.dirfd.get());
    }
    strays_clear(to_dir.get());
    strays_clear(lf.dirfd.get());
    to_dir.reset();
    listed_dir_changed(lf);
    listing_forget(*to.listing);
    errno = e;
    return r;
}

int dos_rename_listed(const struct dos_listed *f, const char *new_path) {
    return rename_listed(f, new_path, false);
}
int dos_rename_listed_check(const struct dos_listed *f, const char *new_path) {
    return rename_listed(f, new_path, true);
}

/* ---- host names where aliases hide them ---------------------------------- */

/* The listing of listed directory dir as it is now: the cache's, else one
 * read through the directory reached as a status is. */
static int listed_listing(int32_t dir, dos_listing_ref *out) {
    struct dir_id id;
    uint32_t generation;
    int drive;
    if (dirtab_id(dir, &id, &generation, &drive) != 0) return -1;
    if (const dos_listing *l = listing_cached(id)) {
        *out = dos_listing_ref(l);
        return 0;
    }
    bool borrowed;
    int path_fd = dirtab_reach(dir, &drive, &borrowed);
    if (path_fd < 0) return -1;
    int fd = SYS(openat)(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!borrowed) close_keep_errno(path_fd);
    if (fd < 0) return -1;
    struct stat st;
    int r = SYS(fstat)(fd, &st);
    if (r == 0 && !dirtab_matches(dir, st.st_dev, st.st_ino)) {
        errno = DOS_ECHANGED;
        r = -1;
    }
    if (r == 0) r = listing_of_checked(fd, st, out);
    close_keep_errno(fd);
    return r;
}

int dos_host_name_listed(int32_t dir, const char *dos_name, std::string *host) {
    char up[DOS_NAME_MAX + 1];
    if (path_last_upper(dos_name, up) != 0) return -1;
    dos_listing_ref l;
    if (listed_listing(dir, &l) != 0) return -1;
    const dos_entry *e = listing_find(*l, up);
    if (!e) {
        errno = ENOENT;
        return -1;
    }
    host->assign(entry_host(*l, *e));
    return 0;
}

/* Whether the DOS components of dos (after any drive, '\' between them)
 * are the host components of host ('/' between them) in upper case, one
 * for one: then no part of the path is an alias. */
static bool same_in_upper(const char *dos, const std::string &host) {
    if (dos[0] && dos[1] == ':') dos += 2;
    if (*dos == '\\') ++dos;
    size_t i = 0;
    for (; *dos && i < host.size(); ++dos, ++i) {
        char h = host[i] == '/' ? '\\' : host[i];
        if (h >= 'a' && h <= 'z') h = (char)(h - 'a' + 'A');
        if (*dos != h) return false;
    }
    return *dos == '\0' && i == host.size();
}

/* The host path of drive's entry rel (below its root), escaped, into out:
 * 1 when some part of the DOS path dos is an alias, else 0. */
static int host_path_when_aliased(int drive, const char *dos, const std::string &rel,
                                  std::string *out) {
    out->clear();
    int aliased = same_in_upper(dos, rel) ? 0 : 1;
    /* main thread only: its room is kept from path to path */
    static std::string full;
    full.assign(plat_drives[drive].root);
    if (full.empty() || full.back() != '/') full += '/';
    full += rel;
    dos_escape_host(full.c_str(), out);
    return aliased;
}

int dos_host_path_listed(int32_t dir, const char *path, std::string *out) {
    struct dir_id id;
    uint32_t generation;
    int drive;
    /* main thread only: their room is kept from copy to copy */
    static std::string rel, name;
    out->clear();
    if (dirtab_id(dir, &id, &generation, &drive) != 0 || dirtab_host(dir, drive, &rel) != 0 ||
        dos_host_name_listed(dir, path, &name) != 0)
        return -1;
    if (!rel.empty()) rel += '/';
    rel += name;
    return host_path_when_aliased(drive, path, rel, out);
}

int dos_host_path(const char *path, std::string *out) {
    struct dos_target t;
    out->clear();
    if (path_resolve_as(path, CHECK_TRUSTED, &t) != 0) return -1;
    std::string dos = place_dos(&t.dir);
    std::string rel = t.dir.host;
    if (t.kind == TARGET_NAME) {
        if (!t.entry) {
            errno = ENOENT;
            return -1;
        }
        if (dos.size() > 1) dos += '\\';
        dos += t.last;
        if (!rel.empty()) rel += '/';
        rel += entry_host(*t.listing, *t.entry);
    }
    return host_path_when_aliased(t.drive, dos.c_str(), rel, out);
}
