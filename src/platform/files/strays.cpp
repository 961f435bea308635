/*
 * strays.cpp - temporary copies an earlier run left behind.
 *
 * An update writes its new copy as an unnamed file where the file system
 * allows it, so a run killed mid-copy leaves nothing.  Elsewhere, and in
 * the instant between naming the finished copy and renaming it over the
 * old one, a kill leaves a hidden file of the temporary form.  The run
 * removes such files from each directory it acts in, once, before it acts
 * there, and only those that are plainly what a dead run left: of the
 * temporary form by name, a regular file with one link, this user's own,
 * and not held by the lock every run keeps on its temporary copy while it
 * writes it.  It does so only while it holds its start directory's lock,
 * so no other run started there is mid-update.
 */
#include "platform/files/files.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

/* The directories already cleared in this run, by identity; past the
 * table's room a directory is cleared again, which costs one read. */
enum { STRAYS_CLEARED = 64 };
static struct {
    dev_t dev;
    ino_t ino;
} g_cleared[STRAYS_CLEARED];
static size_t g_cleared_count, g_cleared_next;

void strays_reset(void) { g_cleared_count = g_cleared_next = 0; }

int copy_temp_name_is(const char *name) {
    size_t n = sizeof COPY_TEMP_PREFIX - 1;
    if (strncmp(name, COPY_TEMP_PREFIX, n) != 0) return 0;
    for (int i = 0; i < COPY_TEMP_DIGITS; ++i) {
        char c = name[n + i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return name[n + COPY_TEMP_DIGITS] == '\0';
}

static bool cleared_before(const struct stat &dir) {
    for (size_t i = 0; i < g_cleared_count; ++i)
        if (same_entry(g_cleared[i], dir)) return true;
    size_t i =
        g_cleared_count < STRAYS_CLEARED ? g_cleared_count++ : g_cleared_next++ % STRAYS_CLEARED;
    g_cleared[i].dev = dir.st_dev;
    g_cleared[i].ino = dir.st_ino;
    return false;
}

/* Removes the temporary name in dirfd if it is what a dead run left. */
static void remove_stray(int dirfd, const char *name) {
    int fd = SYS(openat)(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st, now;
    /* a run still writing it holds its lock, released only by its end */
    if (SYS(fstat)(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_uid == geteuid() && SYS(flock)(fd, LOCK_EX | LOCK_NB) == 0 &&
        SYS(fstatat)(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, st))
        SYS(unlinkat)(dirfd, name, 0);
    SYS(close)(fd);
}

void strays_clear(int dirfd) {
    if (!own_lock_held()) return;
    tree_on_reset(strays_reset); /* what is cleared is forgotten at dos_init */
    int e = errno;
    owned_fd fd(SYS(openat)(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat dir;
    if (!fd.ok() || SYS(fstat)(fd.get(), &dir) != 0 || cleared_before(dir)) {
        errno = e;
        return;
    }
    alignas(struct dirent64) char buf[8192];
    for (;;) {
        ssize_t n = SYS(getdents64)(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *d = (const struct dirent64 *)(buf + at);
            at += d->d_reclen;
            if ((d->d_type == DT_REG || d->d_type == DT_UNKNOWN) && copy_temp_name_is(d->d_name))
                remove_stray(fd.get(), d->d_name);
        }
    }
    errno = e;
}
