/*
 * beneath.cpp - opening host paths beneath a drive's root.
 *
 * Every directory of a shared tree may be renamed or swapped for a link at
 * any moment, above all while the program waits at a question.  So no host
 * path is ever handed to the kernel from "/": each drive's root is opened
 * once at start and kept, and a path below it is opened from that
 * descriptor with no link followed and no way out (openat2 with
 * RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS in one call; where the kernel
 * lacks it, one component at a time with O_NOFOLLOW).  What an open
 * reaches is then checked against the identity the listings showed.
 */
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/host/host.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

int plat_beneath_by_component = 0;

/* 0 until openat2 is known to be missing (ENOSYS: an old kernel, or a
 * sandbox that refuses it); then every path is walked by component. */
static std::atomic<int> g_no_openat2{0}; /* helpers open through it too */

void close_keep_errno(int fd) {
    int e = errno;
    SYS(close)(fd);
    errno = e;
}

int open_resolved(int dirfd, const char *path, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(unsigned)(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
        long fd = SYS(openat2)(dirfd, path, &how, sizeof how);
        if (fd >= 0) return (int)fd;
        if (errno == EINTR || (errno == EAGAIN && tries < 8)) continue;
        if (errno == ENOSYS) g_no_openat2.store(1, std::memory_order_relaxed);
        return -1;
    }
}

/* The same, one component at a time: each directory on the way with
 * O_PATH|O_NOFOLLOW from the one before, the last with the caller's
 * flags.  Host paths here are built from directory entries, so "." and
 * ".." never occur; one that did is refused rather than followed up. */
static int open_by_component(int dirfd, const char *path, size_t len, int flags) {
    int fd = dirfd;
    size_t at = 0;
    for (;;) {
        size_t end = at;
        while (end < len && path[end] != '/') ++end;
        size_t n = end - at;
        char comp[NAME_MAX + 1];
        int err = 0;
        if (n == 0 || (n <= 2 && memcmp(path + at, "..", n) == 0))
            err = ENOENT;
        else if (n > NAME_MAX)
            err = ENAMETOOLONG;
        int last = end >= len;
        int next = -1;
        if (!err) {
            memcpy(comp, path + at, n);
            comp[n] = '\0';
            int f = last ? flags : O_PATH | O_DIRECTORY;
            do {
                next = SYS(openat)(fd, comp, f | O_NOFOLLOW | O_CLOEXEC);
            } while (next < 0 && errno == EINTR);
            if (next < 0) err = errno;
        }
        if (fd != dirfd) SYS(close)(fd);
        if (err) {
            errno = err;
            return -1;
        }
        if (last) return next;
        fd = next;
        at = end + 1;
    }
}

static int open_piece_once(int dirfd, const char *path, size_t len, int flags) {
    if (!g_no_openat2.load(std::memory_order_relaxed) && !plat_beneath_by_component) {
        /* openat2 takes a terminated string */
        std::string s(path, len);
        int fd = open_resolved(dirfd, s.c_str(), flags);
        if (fd >= 0 || errno != ENOSYS) return fd;
    }
    return open_by_component(dirfd, path, len, flags);
}

/* Those who close kept descriptors when the process runs out. */
static step_table<int(void), 2> g_sheds;

void beneath_on_exhausted(int (*shed)(void)) { g_sheds.add(shed); }

static int shed_kept(void) {
    int freed = 0;
    for (int i = 0; i < g_sheds.count; ++i) freed += g_sheds.steps[i]();
    return freed;
}

/* Out of descriptors: the kept ones of listed directories go first. */
static int open_piece(int dirfd, const char *path, size_t len, int flags) {
    int fd = open_piece_once(dirfd, path, len, flags);
    if (fd < 0 && errno == EMFILE && shed_kept() > 0) fd = open_piece_once(dirfd, path, len, flags);
    return fd;
}

/*
 * A path longer than the kernel takes in one call is opened in pieces,
 * each ending at a '/', each from the directory the one before reached, so
 * a tree deeper than PATH_MAX is reached all the same and at most two
 * descriptors are open at a time.
 */
enum { PIECE_MAX = PATH_MAX - 1 };

int open_beneath(int root, const std::string &rel, int flags) {
    if (rel.empty()) {
        int fd;
        do {
            fd = SYS(openat)(root, ".", flags | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }
    int fd = root;
    size_t at = 0;
    while (rel.size() - at > PIECE_MAX) {
        size_t cut = rel.rfind('/', at + PIECE_MAX);
        if (cut == std::string::npos || cut <= at) {
            if (fd != root) SYS(close)(fd);
            errno = ENAMETOOLONG; /* one name longer than any the host has */
            return -1;
        }
        int next = open_piece(fd, rel.data() + at, cut - at, O_PATH | O_DIRECTORY);
        if (fd != root) close_keep_errno(fd);
        if (next < 0) return -1;
        fd = next;
        at = cut + 1;
    }
    int out = open_piece(fd, rel.data() + at, rel.size() - at, flags);
    if (fd != root) close_keep_errno(fd);
    return out;
}

int open_subdir(int dirfd, const char *name) {
    int fd;
    do {
        fd = SYS(openat)(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
