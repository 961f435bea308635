/*
 * posix_copy.cpp - "copy /Y src dst" without a command processor.
 *
 * The source is written into a hidden temporary file in the destination's
 * directory, which then takes the destination's permission bits and the
 * source's modification time and is renamed over it: an interrupted copy
 * never leaves half a file.  The break signals are held back while the
 * temporary file exists, so a Ctrl-Break between two blocks first removes
 * it and only then reaches the program's handler.
 */
#include "platform/posix_internal.h"
#include "platform/posix_con_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

enum { COPY_BLOCK = 65536 };

/* A regular file the path names, opened for reading. */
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
    return open_regular(target_host(&t), O_RDONLY, st);
}

/* The destination: an existing regular file that may be written. */
static int find_dest(const char *path, struct dos_target *t, struct stat *st) {
    if (path_resolve_as(path, CHECK_FRESH, t) != 0) return -1;
    if (t->kind != TARGET_NAME || !t->entry) {
        errno = t->kind == TARGET_NAME ? ENOENT : EISDIR;
        return -1;
    }
    if (fstatat(AT_FDCWD, target_host(t).c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISDIR(st->st_mode)) {
        errno = EISDIR;
        return -1;
    }
    /* a read-only file is not overwritten, as the delete spares it too */
    if (!S_ISREG(st->st_mode) || !(st->st_mode & S_IWUSR)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

static int write_all(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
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

/* Copies the contents block by block; 1 when a break cut it short. */
static int copy_blocks(int in, int out, const sigset_t *brk) {
    char *buf = (char *)malloc(COPY_BLOCK);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    int r = 0;
    for (;;) {
        if (break_pending(brk)) {
            r = 1;
            break;
        }
        ssize_t n = read(in, buf, COPY_BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && write_all(out, buf, (size_t)n) != 0)) {
            r = -1;
            break;
        }
        if (n == 0) break;
    }
    int e = errno;
    free(buf);
    errno = e;
    return r;
}

/* The finished temporary file: the destination's owner where the process
 * may give it (root), its permission bits (not set-id bits, which belonged
 * to the old contents), the source's modification time. */
static int finish_temp(int out, const struct stat *src, const struct stat *dst) {
    struct stat now;
    if (fstat(out, &now) == 0 && (now.st_uid != dst->st_uid || now.st_gid != dst->st_gid) &&
        fchown(out, dst->st_uid, dst->st_gid) != 0) {
        /* not allowed to: the copy belongs to whoever made it */
    }
    if (fchmod(out, dst->st_mode & 0777) != 0) return -1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = src->st_mtim;
    return futimens(out, times);
}

/* Everything between the two opens, with the breaks held back. */
static int copy_through_temp(int in, const struct stat *src_st, const struct dos_target *dt,
                             const struct stat *dst_st, const sigset_t *brk, int *broken) {
    std::string tmpl = host_join(dt->dir.host, ".untwine-copy-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int out = mkostemp(name.data(), O_CLOEXEC);
    if (out < 0) return -1;
    listing_drop(dt->dir.host);
    int r = copy_blocks(in, out, brk);
    if (r == 1) *broken = 1;
    if (r == 0) r = finish_temp(out, src_st, dst_st);
    int e = errno;
    if (close(out) != 0 && r == 0) {
        r = -1;
        e = errno;
    }
    if (r == 0 && rename(name.data(), target_host(dt).c_str()) != 0) {
        r = -1;
        e = errno;
    }
    if (r != 0) unlink(name.data());
    listing_drop(dt->dir.host);
    errno = e;
    return r == 0 ? 0 : -1;
}

int dos_copy(const char *src, const char *dst) {
    brk_poll();
    con_out_flush();  /* a reader that went away stops the run before it */
    struct stat src_st, dst_st;
    struct dos_target dt;
    int in = open_source(src, &src_st);
    if (in < 0) return -1;
    if (find_dest(dst, &dt, &dst_st) != 0) {
        int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    /* the same host file: it already holds the source, so nothing to do */
    if (src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
        close(in);
        return 0;
    }
    sigset_t brk, old;
    brk_signal_set(&brk);
    sigprocmask(SIG_BLOCK, &brk, &old);
    int broken = 0;
    int r = copy_through_temp(in, &src_st, &dt, &dst_st, &brk, &broken);
    int e = errno;
    close(in);
    /* the temporary file is gone: a held-back break may run its handler */
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (broken) {
        brk_poll();
        e = EINTR;
    }
    errno = e;
    return r;
}
