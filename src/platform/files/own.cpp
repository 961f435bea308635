/*
 * own.cpp - the run's own files: work files and logs created
 * exclusively or reused only when they are plainly the user's own, opened
 * again and removed only while they are the same file (device and inode),
 * and the lock that keeps a second run out of a start directory.
 *
 * Every call resolves the DOS path afresh and then works relative to a
 * descriptor of the file's directory, with the entry's host name, never
 * following a link: a name swapped for a link, a hard link, a fifo or
 * another user's file is refused and left as it is.
 */
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

/* The start directory's lock: a descriptor of the locked file, kept to
 * the exit (closing any other descriptor of the file keeps the lock), and
 * that file's identity; -1 while none is held. */
static int g_lock_fd = -1;
static struct dos_own_id g_lock_id;

int own_lock_held(void) { return g_lock_fd >= 0; }

/* Closes fd (when open) and fails with err. */
static int fail_with(int fd, int err) {
    if (fd >= 0) SYS(close)(fd);
    errno = err;
    return -1;
}

static void id_of(const struct stat &st, struct dos_own_id *id) {
    id->dev = (uint64_t)st.st_dev;
    id->ino = (uint64_t)st.st_ino;
}

static bool is_id(const struct stat &st, const struct dos_own_id *id) {
    return id && id->ino != 0 && same_entry(st, *id);
}

/* What may be emptied and used again: nobody else's, nothing else's. */
static bool reusable(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

/* A resolved name: the target, its directory's descriptor and the host
 * name of its entry (or the new name when there is none). */
struct own_place {
    struct dos_target t;
    owned_fd dfd;
    const char *name = nullptr;
};

/* 0, or -1 with errno (ENOENT when the name must exist and does not). */
static int own_resolve(const char *path, bool must_exist, struct own_place *p) {
    if (path_resolve_as(path, CHECK_FRESH, &p->t) != 0) return -1;
    if (p->t.kind != TARGET_NAME) {
        errno = EISDIR;
        return -1;
    }
    if (!p->t.entry && must_exist) {
        errno = ENOENT;
        return -1;
    }
    p->name = p->t.entry ? entry_host(*p->t.listing, *p->t.entry) : p->t.last;
    /* the name's directory, beneath the root and checked to be the one listed */
    p->dfd.reset(target_dir_open(&p->t, O_PATH));
    return p->dfd.ok() ? 0 : -1;
}

/* Clears O_NONBLOCK, which only kept a fifo put in the file's place from
 * hanging the open. */
static int blocking(int fd) {
    int fl = SYS(fcntl)(fd, F_GETFL);
    return fl < 0 || SYS(fcntl)(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ? -1 : 0;
}

/* Opens the existing entry when it may be reused; its status in *st.
 * EEXIST for anything that may not, ENOENT when it has gone. */
static int open_reusable(const struct own_place *p, struct stat *st) {
    struct stat before;
    if (SYS(fstatat)(p->dfd.get(), p->name, &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!reusable(before)) return fail_with(-1, EEXIST);
    int fd = SYS(openat)(p->dfd.get(), p->name,
                         O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail_with(-1, errno == ENOENT ? ENOENT : EEXIST);
    /* the file opened is the one judged, and still fit to be reused */
    if (SYS(fstat)(fd, st) != 0 || !same_entry(*st, before) || !reusable(*st) || blocking(fd) != 0)
        return fail_with(fd, EEXIST);
    return fd;
}

/* Creates the free name exclusively, or opens the existing file when it
 * may be reused (*created tells which).  -1 with errno; ENOENT with
 * OWN_CREATE means the name changed meanwhile: resolve again. */
static int open_own(const struct own_place *p, int flags, struct stat *st, bool *created) {
    *created = false;
    if (!p->t.entry) {
        if (!(flags & OWN_CREATE)) return fail_with(-1, ENOENT);
        if (!p->t.last_fits || !dos_valid_name(p->t.last)) return fail_with(-1, EINVAL);
        /* a host name that would hide the new one is another's entry */
        if (listing_name_taken(*p->t.listing, p->t.last)) return fail_with(-1, EEXIST);
        mode_t mode = (flags & OWN_PRIVATE) ? 0600 : 0666;
        int fd = SYS(openat)(p->dfd.get(), p->name,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *created = true;
            if (SYS(fstat)(fd, st) != 0) return fail_with(fd, errno);
            return fd;
        }
        if (errno != EEXIST) return -1;
        /* made since the listing was read: judged as any existing file */
    }
    return open_reusable(p, st);
}

/* Takes the lock on fd, the file st under p's name.  0; -1 with
 * EWOULDBLOCK when another process holds it, or ENOENT when the file
 * left its name before the lock was taken (a run that ended removed it):
 * then the caller starts again. */
static int take_lock(const struct own_place *p, int fd, const struct stat &st) {
    if (g_lock_fd >= 0 && is_id(st, &g_lock_id)) return 0; /* this process's */
    if (SYS(flock)(fd, LOCK_EX | LOCK_NB) != 0) return -1;
    struct stat now;
    if (SYS(fstatat)(p->dfd.get(), p->name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_entry(now, st)) {
        errno = ENOENT;
        return -1;
    }
    int keep = SYS(fcntl)(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return -1;
    if (g_lock_fd >= 0) SYS(close)(g_lock_fd);
    g_lock_fd = keep;
    id_of(st, &g_lock_id);
    return 0;
}

/* A few tries: each lost race (the name removed or made between two
 * steps) starts afresh from the resolution. */
enum { OWN_TRIES = 3 };

struct dos_file *dos_create_own(const char *path, int flags, struct dos_own_id *id) {
    brk_poll();
    int fd = -1;
    struct own_place p;
    struct stat st;
    bool created = false;
    for (int i = 0; i < OWN_TRIES && fd < 0; ++i) {
        p.dfd.reset();
        if (own_resolve(path, false, &p) != 0) break;
        fd = open_own(&p, flags, &st, &created);
        if (fd < 0) {
            if (errno == ENOENT && (flags & OWN_CREATE)) continue;
            break;
        }
        if (created) listing_forget(*p.t.listing);
        if ((flags & OWN_LOCK) && take_lock(&p, fd, st) != 0) {
            int e = errno;
            fail_with(fd, e);
            fd = -1;
            if (e != ENOENT) break;
        }
    }
    if (fd < 0) return nullptr;
    /* emptied only now, after the lock: a file another run holds keeps
     * its records */
    int err = (!created && SYS(ftruncate)(fd, 0) != 0) ? errno : 0;
    if (!created) listing_forget(*p.t.listing);
    p.dfd.reset();
    struct dos_file *f = err ? nullptr : file_of_fd(fd, "wb");
    if (!f) {
        fail_with(fd, err ? err : errno);
        return nullptr;
    }
    if (id) id_of(st, id);
    own_note(st);
    return f;
}

struct dos_file *dos_reopen_own(const char *path, const struct dos_own_id *id) {
    brk_poll();
    struct own_place p;
    if (own_resolve(path, true, &p) != 0) return nullptr;
    int fd =
        SYS(openat)(p.dfd.get(), p.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int err = fd < 0 ? (errno == ELOOP ? ESTALE : errno) : 0;
    p.dfd.reset();
    struct stat st;
    if (!err && (SYS(fstat)(fd, &st) != 0 || !S_ISREG(st.st_mode) || !is_id(st, id))) err = ESTALE;
    if (!err && blocking(fd) != 0) err = errno;
    struct dos_file *f = err ? nullptr : file_of_fd(fd, "rb");
    if (!f) {
        fail_with(fd, err ? err : errno);
        return nullptr;
    }
    return f;
}

int dos_remove_own(const char *path, const struct dos_own_id *id) {
    brk_poll();
    struct own_place p;
    if (own_resolve(path, true, &p) != 0) return -1;
    struct stat st;
    int r = -1, err = ESTALE;
    if (SYS(fstatat)(p.dfd.get(), p.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    else if (S_ISREG(st.st_mode) && is_id(st, id)) {
        r = SYS(unlinkat)(p.dfd.get(), p.name, 0);
        err = errno;
        if (r == 0) own_drop(st);
        listing_forget(*p.t.listing);
    }
    p.dfd.reset();
    errno = err;
    return r;
}

/* The new name of a rename: the old one's drive, a valid 8.3 name that no
 * entry of its directory takes. */
static int check_new_name(const struct own_place &from, const struct own_place &to) {
    if (to.t.drive != from.t.drive) return fail_with(-1, EXDEV);
    if (!to.t.last_fits || !dos_valid_name(to.t.last)) return fail_with(-1, EINVAL);
    if (to.t.entry || listing_name_taken(*to.t.listing, to.t.last)) return fail_with(-1, EEXIST);
    return 0;
}

int dos_rename_own(const char *old_path, const char *new_path, const struct dos_own_id *id) {
    brk_poll();
    struct own_place from, to;
    int r = -1;
    if (own_resolve(old_path, true, &from) == 0 && own_resolve(new_path, false, &to) == 0 &&
        check_new_name(from, to) == 0) {
        struct stat st;
        if (SYS(fstatat)(from.dfd.get(), from.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            r = -1;
        else if (!S_ISREG(st.st_mode) || !is_id(st, id))
            errno = ESTALE;
        else
            r = rename_noreplace(from.dfd.get(), from.name, to.dfd.get(), to.t.last, true);
    }
    int e = errno;
    if (from.dfd.ok()) listing_forget(*from.t.listing);
    if (to.dfd.ok()) listing_forget(*to.t.listing);
    errno = e;
    return r;
}
