/*
 * posix_listed.cpp - deleting and renaming a copy as it was listed.
 *
 * The copy's directory is reached from the drive's root along the table
 * of listed directories, each step one host name opened without following
 * a link and checked to be the directory listed; the copy must then be the
 * very file shown (its inode, size and modification time).  The system
 * call is made in that checked directory's descriptor, so a later swap of
 * its name, or of any directory above it, cannot move the action; only a
 * change of the entry itself, by whoever may write that one directory,
 * remains between the check and the call.
 */
#include "platform/posix_internal.h"
#include "platform/posix_con_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    return S_ISREG(st.st_mode) && now.dev == f->id.dev && now.ino == f->id.ino &&
           now.size == f->id.size && now.mtime_ns == f->id.mtime_ns;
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
    out->dirfd = dirtab_open_checked(f->dir, O_RDONLY, &out->dir_st, &out->drive);
    if (out->dirfd < 0) return -1;
    /* the host name the DOS name stands for in the directory as it is now */
    dos_listing_ref l;
    if (listing_of_checked(out->dirfd, out->dir_st, &l) != 0) return -1;
    const dos_entry *e = listing_find(*l, up);
    if (!e) {
        errno = ENOENT;
        return -1;
    }
    out->host.assign(entry_host(*l, *e));
    return check_shown(f, out->dirfd, out->host.c_str(), &out->st);
}

int listed_recheck(const struct dos_listed *f, const struct listed_file &lf) {
    struct stat st;
    return check_shown(f, lf.dirfd, lf.host.c_str(), &st);
}

/* The program changed the listed directory: its listing is read again. */
static void listed_dir_changed(const struct listed_file &lf) {
    listing_drop_id(lf.dir_st.st_dev, lf.dir_st.st_ino);
}

int dos_delete_listed(const struct dos_listed *f) {
    brk_poll();
    con_out_flush(); /* a reader that went away stops the run before it */
    struct listed_file lf;
    if (listed_open(f, &lf) != 0) return -1;
    /* read-only means read-only, for root as well */
    if (!(lf.st.st_mode & S_IWUSR)) {
        errno = EACCES;
        return -1;
    }
    if (plat_delete_hook) plat_delete_hook();
    int r = SYS(unlinkat)(lf.dirfd, lf.host.c_str(), 0);
    int e = errno;
    listed_dir_changed(lf);
    errno = e;
    return r == 0 ? 0 : -1;
}

int dos_rename_listed(const struct dos_listed *f, const char *new_path) {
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
    int to_dir = target_dir_open(&to, O_PATH);
    if (to_dir < 0) return -1;
    int r = listed_recheck(f, lf);
    if (r == 0) r = rename_noreplace(lf.dirfd, lf.host.c_str(), to_dir, to.last, true);
    int e = errno;
    SYS(close)(to_dir);
    listed_dir_changed(lf);
    listing_forget(*to.listing);
    errno = e;
    return r;
}
