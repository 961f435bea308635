/*
 * copy.cpp - "copy /Y src dst" without a command processor.
 *
 * The source is written into a temporary file in the destination's
 * directory, unnamed where the file system allows it, which then takes
 * the destination's permission bits (less what the source keeps from
 * others) and the source's modification time, reaches the disk, is given
 * a hidden name and is renamed over it: an interrupted copy never leaves
 * half a file, and a killed one no file at all.  The contents are a clone
 * of the source's extents where the file system shares them; else the
 * source's data is copied and its holes stay holes.
 * Source, temporary file and destination are all reached through the
 * descriptors of their directories, checked to be the ones listed, so no
 * link or swapped directory ever leads the copy elsewhere; a copy as
 * listed (dos_copy_listed) also holds both files to what was shown.  The
 * break signals are held back while the temporary file exists, so a
 * Ctrl-Break between two blocks first removes it and only then reaches the
 * program's handler.
 */
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

enum { COPY_BLOCK = 65536 };

/* A regular file the path names, opened for reading: the very file
 * listed, whatever was put under its name since. */
static int open_source(const char *path, struct stat *st) {
    struct dos_target t;
    if (path_resolve_as(path, CHECK_FRESH, &t) != 0) return -1;
    if (t.kind != TARGET_NAME || !t.entry) {
        errno = t.kind == TARGET_NAME ? ENOENT : EISDIR;
        return -1;
    }
    if (t.entry->attrib & (DOS_ATTR_DIR | DOS_ATTR_SYSTEM)) {
        errno = (t.entry->attrib & DOS_ATTR_DIR) ? EISDIR : EACCES;
        return -1;
    }
    int dirfd = target_dir_open(&t, O_PATH);
    if (dirfd < 0) return -1;
    owned_fd fd(open_regular(dirfd, entry_host(*t.listing, *t.entry), O_RDONLY, st));
    close_keep_errno(dirfd);
    if (fd.ok() && !entry_shows(*t.entry, *st)) {
        errno = ENOENT;
        return -1;
    }
    return fd.release();
}

/* The destination: an existing regular file that may be written; its
 * directory stays open in *dirfd for the temporary file. */
static int find_dest(const char *path, struct dos_target *t, owned_fd *dirfd, struct stat *st) {
    if (path_resolve_as(path, CHECK_FRESH, t) != 0) return -1;
    if (t->kind != TARGET_NAME || !t->entry) {
        errno = t->kind == TARGET_NAME ? ENOENT : EISDIR;
        return -1;
    }
    /* for reading, so that it can be synced after the copy replaced dst */
    dirfd->reset(target_dir_open(t, O_RDONLY));
    if (!dirfd->ok()) return -1;
    int err = 0;
    if (target_entry_stat(t, dirfd->get(), st) != 0)
        err = errno;
    else if (S_ISDIR(st->st_mode))
        err = EISDIR;
    /* a read-only file is not overwritten, as the delete spares it too */
    else if (!S_ISREG(st->st_mode) || !(st->st_mode & S_IWUSR))
        err = EACCES;
    if (err) {
        dirfd->reset();
        errno = err;
        return -1;
    }
    return 0;
}

static int write_all(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = SYS(write)(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        buf += w;
        n -= (size_t)w;
    }
    return 0;
}

static int break_pending(const sigset_t *brk) {
    sigset_t p;
    if (sigpending(&p) != 0) return 0;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (sigismember(brk, s) && sigismember(&p, s)) return 1;
    return 0;
}

/* Copies the bytes from data up to end of in to the same place in out,
 * block by block through buf; 1 when a break cut it short.  A source that
 * ends before end was cut short while it was read: the copy would match
 * neither version. */
static int copy_range(int in, int out, off_t data, off_t end, char *buf, const sigset_t *brk) {
    if (SYS(lseek)(in, data, SEEK_SET) != data || SYS(lseek)(out, data, SEEK_SET) != data)
        return -1;
    while (data < end) {
        if (break_pending(brk)) return 1;
        off_t left = end - data;
        size_t want = left > (off_t)COPY_BLOCK ? (size_t)COPY_BLOCK : (size_t)left;
        ssize_t n = SYS(read)(in, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && write_all(out, buf, (size_t)n) != 0)) return -1;
        if (n == 0) {
            errno = DOS_ECOPIED;
            return -1;
        }
        data += n;
    }
    return 0;
}

/* The next stretch of data in in from pos on, before size: [*data, *end).
 * Holes are skipped, so that they stay holes in the copy; a file system
 * that tells no holes has all of it as data.  1 when none is left. */
static int next_data(int in, off_t pos, off_t size, off_t *data, off_t *end) {
    off_t d = SYS(lseek)(in, pos, SEEK_DATA);
    if (d < 0 && errno == ENXIO) return 1; /* a hole to the end */
    if (d < 0) d = pos;
    if (d >= size) return 1;
    off_t h = SYS(lseek)(in, d, SEEK_HOLE);
    *data = d;
    *end = h <= d || h > size ? size : h;
    return 0;
}

/* The contents as a clone of the source's extents, where the file system
 * shares them: at once, in no more space, holes kept.  0 when made, 1 when
 * this file system makes none, -1 when it failed. */
static int clone_contents(int in, int out, off_t size) {
    if (SYS(ioctl)(out, FICLONE, in) != 0) return 1;
    struct stat st;
    if (SYS(fstat)(out, &st) != 0) return -1;
    /* the clone is of the file as it is now: its size must be the one
     * opened, as the checks after it must find its times */
    if (st.st_size != size) {
        errno = DOS_ECOPIED;
        return -1;
    }
    return 0;
}

/* Copies the contents up to the size the source had when it was opened (a
 * file that grows meanwhile is not followed further); 1 when a break cut
 * it short. */
static int copy_contents(int in, int out, off_t size, const sigset_t *brk) {
    if (break_pending(brk)) return 1;
    int r = clone_contents(in, out, size);
    if (r != 1) return r;
    char *buf = (char *)SYS(malloc)(COPY_BLOCK);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    r = 0;
    off_t data, end;
    for (off_t pos = 0; r == 0 && pos < size && next_data(in, pos, size, &data, &end) == 0;
         pos = end)
        r = copy_range(in, out, data, end, buf, brk);
    /* the length, with any hole at the end */
    if (r == 0 && SYS(ftruncate)(out, size) != 0) r = -1;
    int e = errno;
    free(buf);
    errno = e;
    return r;
}

/* Whether the source, open as in, is still as it was when opened (st):
 * the same file, size, modification and change time, so that what was
 * copied is one version of it, whole. */
static int source_unchanged(int in, const struct stat *st) {
    struct stat now;
    if (SYS(fstat)(in, &now) != 0) return -1;
    if (!same_entry(now, *st) || now.st_size != st->st_size ||
        stamp_ns(now.st_mtim) != stamp_ns(st->st_mtim) ||
        stamp_ns(now.st_ctim) != stamp_ns(st->st_ctim)) {
        errno = DOS_ECOPIED;
        return -1;
    }
    return 0;
}

/* The finished temporary file: the destination's owner where the process
 * may give it (root), its permission bits (not set-id bits, which belonged
 * to the old contents) less any group or other bit the source lacks (the
 * source's owner kept its contents from them), and no group bit at all
 * when the copy's group is not the source's (that group was never among
 * those the source let read it); the source's modification time.  The new
 * copy's status goes to *now. */
static int finish_temp(int out, const struct stat *src, const struct stat *dst, struct stat *now) {
    if (SYS(fstat)(out, now) == 0 && (now->st_uid != dst->st_uid || now->st_gid != dst->st_gid) &&
        SYS(fchown)(out, dst->st_uid, dst->st_gid) != 0) {
        /* not allowed to: the copy belongs to whoever made it */
    }
    /* the group the copy has now, given or not */
    if (SYS(fstat)(out, now) != 0) return -1;
    mode_t shared = src->st_gid == now->st_gid ? 077 : 007;
    mode_t mode = (dst->st_mode & 0700) | (dst->st_mode & src->st_mode & shared);
    if (SYS(fchmod)(out, mode) != 0) return -1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = src->st_mtim;
    if (SYS(futimens)(out, times) != 0) return -1;
    return SYS(fstat)(out, now);
}

/* A fresh hidden name of the temporary form. */
static void temp_name(char name[32]) {
    static unsigned long counter;
    struct timespec ts;
    SYS(clock_gettime)(CLOCK_REALTIME, &ts);
    unsigned long v =
        (unsigned long)ts.tv_nsec ^ ((unsigned long)getpid() << 20) ^ ++counter * 0x9E3779B1ul;
    snprintf(name, 32, COPY_TEMP_PREFIX "%06lx", v & 0xFFFFFFul);
}

/* A new hidden file in the directory dirfd, only ever the program's own:
 * created exclusively, never through a link, readable by nobody else
 * until it takes the destination's mode.  Its name in name. */
static int create_temp(int dirfd, char name[32]) {
    for (int tries = 0; tries < 100; ++tries) {
        temp_name(name);
        int fd =
            SYS(openat)(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

/* The temporary copy, unnamed until it is whole where the file system
 * allows it.  It is locked while it is written, so that no other run
 * takes it for one a dead run left (strays.cpp). */
struct temp_copy {
    int fd;
    bool named;
    char name[32];
};

/* Set once naming an unnamed file failed here (no /proc, say): from
 * then on the temporary copies are named from the start. */
static bool g_unnamed_fails;

void copy_reset(void) { g_unnamed_fails = false; }

static int open_temp(int dirfd, bool unnamed, struct temp_copy *t) {
    t->named = false;
    t->name[0] = '\0';
    t->fd = unnamed ? SYS(openat)(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
    if (t->fd < 0) {
        t->fd = create_temp(dirfd, t->name);
        if (t->fd < 0) return -1;
        t->named = true;
    }
    /* a new file nobody else has open: only a host without locks refuses */
    SYS(flock)(t->fd, LOCK_EX | LOCK_NB);
    return 0;
}

/* Gives the whole unnamed copy a hidden name in dirfd: through its
 * descriptor where the process may, else through /proc. */
static int name_temp(int dirfd, struct temp_copy *t) {
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", t->fd);
    for (int tries = 0; tries < 100; ++tries) {
        temp_name(t->name);
        int r = SYS(linkat)(t->fd, "", dirfd, t->name, AT_EMPTY_PATH);
        if (r != 0 && errno == ENOENT)
            r = SYS(linkat)(AT_FDCWD, proc, dirfd, t->name, AT_SYMLINK_FOLLOW);
        if (r == 0) {
            t->named = true;
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

/* What the copy is written over: the destination's entry in its open
 * directory, and the check that it is still the one meant, made once more
 * just before it is replaced. */
struct copy_dest {
    int dirfd;
    const char *name;
    int (*recheck)(const struct copy_dest &d);
    const struct dos_target *target; /* by path */
    const struct dos_listed *listed; /* as listed */
    const struct listed_file *found;
};

/* One try of everything between the two opens, with the breaks held
 * back; the new copy's status in *now.  *unnameable when an unnamed copy
 * could not be named: then nothing was changed. */
static int copy_once(int in, const struct stat *src_st, const struct copy_dest &d,
                     const struct stat *dst_st, const sigset_t *brk, bool unnamed, int *broken,
                     bool *unnameable, struct stat *now) {
    struct temp_copy t;
    if (open_temp(d.dirfd, unnamed, &t) != 0) return -1;
    int r = copy_contents(in, t.fd, src_st->st_size, brk);
    if (r == 1) *broken = 1;
    if (r == 0) r = source_unchanged(in, src_st);
    if (r == 0) r = finish_temp(t.fd, src_st, dst_st, now);
    /* the new contents on the disk before they replace the old, so that a
     * power cut leaves one or the other, never an empty file */
    while (r == 0 && SYS(fsync)(t.fd) != 0) {
        if (errno != EINTR) r = -1;
    }
    /* a second descriptor keeps the file and its lock to the rename, so
     * that this one's close may report a late write error first */
    int hold = r == 0 ? SYS(fcntl)(t.fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (r == 0 && hold < 0) r = -1;
    int e = errno;
    if (SYS(close)(t.fd) != 0 && r == 0) {
        r = -1;
        e = errno;
    }
    /* the destination once more just before it is replaced: still the
     * file meant, not one put under its name while the copy ran */
    if (r == 0 && d.recheck(d) != 0) {
        r = -1;
        e = errno;
    }
    /* named only now, whole, right before the rename: only a kill between
     * these two calls leaves a temporary, for the next run to remove */
    t.fd = hold;
    if (r == 0 && !t.named && name_temp(d.dirfd, &t) != 0) {
        r = -1;
        e = errno;
        *unnameable = true;
    }
    if (r == 0 && SYS(renameat)(d.dirfd, t.name, d.dirfd, d.name) != 0) {
        r = -1;
        e = errno;
    }
    /* and the rename on the disk before the update is reported done */
    if (r == 0) sync_dir(d.dirfd);
    if (r != 0 && t.named) SYS(unlinkat)(d.dirfd, t.name, 0);
    if (hold >= 0) SYS(close)(hold);
    errno = e;
    return r == 0 ? 0 : -1;
}

/* The copy, unnamed first where that may be named: a host where it
 * cannot be has the copy made again under a name, once. */
static int copy_through_temp(int in, const struct stat *src_st, const struct copy_dest &d,
                             const struct stat *dst_st, const sigset_t *brk, int *broken,
                             struct stat *now) {
    bool unnameable = false;
    int r = copy_once(in, src_st, d, dst_st, brk, !g_unnamed_fails, broken, &unnameable, now);
    if (r != 0 && unnameable) {
        g_unnamed_fails = true;
        tree_on_reset(copy_reset); /* a new start asks the host again */
        r = copy_once(in, src_st, d, dst_st, brk, false, broken, &unnameable, now);
    }
    return r;
}

/* The copy itself, with the break signals held back while the temporary
 * file exists: a break between two blocks first removes it. */
static int copy_held(int in, const struct stat *src_st, const struct copy_dest &d,
                     const struct stat *dst_st, struct stat *now) {
    sigset_t brk, old;
    brk_signal_set(&brk);
    sigprocmask(SIG_BLOCK, &brk, &old);
    int broken = 0;
    int r = copy_through_temp(in, src_st, d, dst_st, &brk, &broken, now);
    int e = errno;
    /* the temporary file is gone: a held-back break may run its handler */
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (broken) {
        brk_poll();
        e = EINTR;
    }
    errno = e;
    return r;
}

static int recheck_target(const struct copy_dest &d) {
    struct stat now;
    return target_entry_stat(d.target, d.dirfd, &now);
}

int dos_copy(const char *src, const char *dst) {
    brk_poll();
    con_out_flush(); /* a reader that went away stops the run before it */
    struct stat src_st, dst_st;
    struct dos_target dt;
    owned_fd dirfd;
    owned_fd in(open_source(src, &src_st));
    if (!in.ok() || find_dest(dst, &dt, &dirfd, &dst_st) != 0) return -1;
    /* the same host file: it already holds the source, so nothing to do */
    if (same_entry(src_st, dst_st)) return 0;
    /* a copy between two users would hand one's contents to the other */
    if (src_st.st_uid != dst_st.st_uid) {
        errno = DOS_EOWNER;
        return -1;
    }
    struct copy_dest d = {
        dirfd.get(), entry_host(*dt.listing, *dt.entry), recheck_target, &dt, nullptr, nullptr};
    struct stat now;
    listing_forget(*dt.listing);
    int r = copy_held(in.get(), &src_st, d, &dst_st, &now);
    int e = errno;
    in.reset();
    dirfd.reset();
    listing_forget(*dt.listing);
    errno = e;
    return r;
}

static int recheck_listed(const struct copy_dest &d) { return listed_recheck(d.listed, *d.found); }

/* The listed source, opened for reading: the file listed_open checked,
 * not one put under its name since. */
static int open_listed_source(const struct dos_listed *f, struct listed_file *lf, struct stat *st) {
    if (listed_open(f, lf) != 0) return -1;
    owned_fd fd(open_regular(lf->dirfd.get(), lf->host.c_str(), O_RDONLY, st));
    if (fd.ok() && !same_entry(*st, lf->st)) {
        errno = DOS_ECHANGED;
        return -1;
    }
    return fd.release();
}

/* What the copy itself would meet, asked without making it: a temporary
 * file in the destination's directory and the rename over the
 * destination (the directory written, another user's entry of a sticky
 * one), and the source's size within the limit of a file's size. */
static int copy_allowed(const struct listed_file &ld, const struct stat &src_st) {
    if (entry_change_allowed(ld.dirfd.get(), ld.dir_st, &ld.st) != 0) return -1;
    struct rlimit rl;
    if (SYS(getrlimit)(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        (rlim_t)src_st.st_size > rl.rlim_cur) {
        errno = EFBIG;
        return -1;
    }
    return 0;
}

/* The update, or with check_only all its checks and what the copy would
 * meet, nothing written. */
static int copy_listed(const struct dos_listed *src, const struct dos_listed *dst,
                       struct dos_file_id *now_id, int *src_failed, bool check_only) {
    brk_poll();
    con_out_flush(); /* a reader that went away stops the run before it */
    *src_failed = 1;
    struct listed_file ls, ld;
    struct stat src_st;
    owned_fd in(open_listed_source(src, &ls, &src_st));
    if (!in.ok()) return -1;
    *src_failed = 0;
    int err = 0;
    if (listed_open(dst, &ld) != 0) err = errno;
    /* a read-only file is not overwritten, as the delete spares it too */
    else if (!(ld.st.st_mode & S_IWUSR))
        err = EACCES;
    /* a copy between two users would hand one's contents to the other */
    else if (src_st.st_uid != ld.st.st_uid)
        err = DOS_EOWNER;
    if (err) {
        errno = err;
        return -1;
    }
    /* the same host file: it already holds the source, so nothing to do */
    if (same_entry(src_st, ld.st)) {
        if (now_id) file_id_of(ld.st, now_id);
        return 0;
    }
    if (check_only) {
        in.reset();
        return copy_allowed(ld, src_st);
    }
    /* what a killed run left here goes first, and frees its room */
    strays_clear(ld.dirfd.get());
    struct copy_dest d = {ld.dirfd.get(), ld.host.c_str(), recheck_listed, nullptr, dst, &ld};
    struct stat now;
    int r = copy_held(in.get(), &src_st, d, &ld.st, &now);
    int e = errno;
    /* a source that changed while it was copied is the source's failure */
    if (r != 0 && e == DOS_ECOPIED) *src_failed = 1;
    in.reset();
    listing_drop_id(ld.dir_st.st_dev, ld.dir_st.st_ino);
    if (r == 0) file_id_of(now, now_id);
    errno = e;
    return r;
}

int dos_copy_listed(const struct dos_listed *src, const struct dos_listed *dst,
                    struct dos_file_id *now, int *src_failed) {
    return copy_listed(src, dst, now, src_failed, false);
}

int dos_copy_listed_check(const struct dos_listed *src, const struct dos_listed *dst,
                          int *src_failed) {
    return copy_listed(src, dst, nullptr, src_failed, true);
}
