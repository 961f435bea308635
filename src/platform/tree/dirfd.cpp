/*
 * dirfd.cpp - descriptors of listed directories, kept open.
 *
 * The descriptor a directory was read through was opened beneath the
 * drive's root and checked to be the directory the walk reached; kept with
 * its listing, it lets a later look at one of the listed files (its status,
 * for a search or the group dialogue) read it in that very directory, one
 * system call and no path walked.  What changes a file never uses them:
 * every action opens its directory afresh beneath the root.
 *
 * Bounded, as fts is: at most g_cap descriptors, set from the process's
 * limit at start; past it the oldest is closed (its listing stays, and is
 * reached by path again), and a run under a small limit still works.
 */
#include "platform/tree/tree.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

/* Room left for what else the program opens: the standard streams, the
 * drives' roots, work files, the log, a copy's three descriptors, and the
 * opens on the way to a directory. */
enum { FD_RESERVE = 48, FD_MIN = 4, FD_MAX = 32768 };

/* Told before a kept descriptor is let go of (the helpers' jobs). */
static step_table<void(struct dir_handle *), 2> g_letting_go;

void dirfd_on_let_go(void (*listener)(struct dir_handle *h)) { g_letting_go.add(listener); }

int dirfd_helper_reserve(void) {
    return host_helpers_wanted() > 0 ? (int)open_files_part(8, HELPER_DIR_FDS) : 0;
}

static dos_listing **g_ring; /* listings holding a descriptor, oldest at g_next */
static uint32_t g_cap;
static uint32_t g_next;
static uint32_t g_kept; /* the slots that hold one */

/* The most descriptors the limit leaves room for.  A soft limit below the
 * hard one is raised first, as far as the cap needs: the program uses no
 * select(), so a high descriptor number costs nothing. */
static uint32_t budget(void) {
    struct rlimit rl;
    if (SYS(getrlimit)(RLIMIT_NOFILE, &rl) != 0) return FD_MIN;
    rlim_t want = (rlim_t)FD_MAX + FD_RESERVE;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want &&
        (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > rl.rlim_cur)) {
        struct rlimit up = rl;
        up.rlim_cur = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want) ? want : rl.rlim_max;
        if (SYS(setrlimit)(RLIMIT_NOFILE, &up) == 0) rl = up;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want + (rlim_t)dirfd_helper_reserve())
        return FD_MAX;
    /* and room for what the helpers hold while they read ahead */
    rlim_t reserve = (rlim_t)FD_RESERVE + (rlim_t)dirfd_helper_reserve();
    if (rl.rlim_cur < reserve + FD_MIN) return FD_MIN;
    return (uint32_t)(rl.rlim_cur - reserve);
}

/* Takes l's descriptor from it before the helpers are told it is let
 * go: telling them gives back the jobs queued in it, and the hold such a
 * job had may be the last on l, which then is freed.  A job still reading
 * through it has a loan of it, and the last loan returned closes it. */
static void close_listing_fd(dos_listing *l) {
    dir_handle *h = l->fd_handle;
    l->fd_handle = nullptr;
    for (int i = 0; i < g_letting_go.count; ++i) g_letting_go.steps[i](h);
    dir_handle_let_go(h);
}

static void drop_slot(uint32_t i) {
    dos_listing *l = g_ring[i];
    if (!l) return;
    g_ring[i] = nullptr;
    --g_kept;
    close_listing_fd(l);
}

/* Room for one more kept descriptor: the oldest slot's goes, and more of
 * the oldest while those let go of but still open for the helpers' reads
 * would take the process past the budget. */
static void make_room(void) {
    drop_slot(g_next);
    for (uint32_t k = 1; k < g_cap && g_kept + (uint32_t)dir_handles_on_loan() >= g_cap; ++k)
        drop_slot((g_next + k) % g_cap);
}

/* The budget, from the process's limit; -1 without memory.  Taken at the
 * first keep, again after a reset. */
static int dirfd_start(void) {
    if (g_ring) return 0;
    uint32_t cap = budget();
    g_ring = (dos_listing **)SYS(calloc)(
        cap, sizeof(dos_listing *));  // NOLINT(bugprone-sizeof-expression)
    if (!g_ring) return -1;
    beneath_on_exhausted(dirfd_shed); /* the kept ones go first */
    g_cap = cap;
    g_next = 0;
    g_kept = 0;
    return 0;
}

/* The kernel grows a process's table of descriptors by doubling it, and
 * in a process of several threads each growth first waits until every
 * processor has passed a quiescent point (milliseconds): a helper's open
 * stalled that long at each doubling.  So the table is grown at once to
 * what the kept descriptors, the reserve and the helpers' window can
 * reach, before the helpers start, while the process has one thread and
 * the growth waits for nothing. */
void dirfd_table_grow(int fd) {
    if (fd < 0 || (!g_ring && dirfd_start() != 0)) return;
    struct rlimit rl;
    if (SYS(getrlimit)(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t top = (rlim_t)g_cap + FD_RESERVE + (rlim_t)dirfd_helper_reserve();
    if (rl.rlim_cur != RLIM_INFINITY && top > rl.rlim_cur) top = rl.rlim_cur;
    int high = SYS(fcntl)(fd, F_DUPFD_CLOEXEC, (int)(top - 1));
    if (high >= 0) SYS(close)(high);
}

size_t open_files_part(unsigned divisor, size_t cap) {
    struct rlimit rl;
    rlim_t n = SYS(getrlimit)(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 64;
    if (n == RLIM_INFINITY || n / divisor >= cap) return cap;
    return n / divisor > 2 ? (size_t)(n / divisor) : 2;
}

void dirfd_keep_handle(const dos_listing &l, struct dir_handle *h) {
    dos_listing *m = const_cast<dos_listing *>(&l);
    if (listing_fd(*m) >= 0 || (!g_ring && dirfd_start() != 0)) {
        dir_handle_let_go(h);
        return;
    }
    make_room();
    g_ring[g_next] = m;
    ++g_kept;
    m->fd_handle = h;
    m->fd_slot = g_next;
    g_next = (g_next + 1) % g_cap;
}

void dirfd_keep(const dos_listing &l, int fd) {
    if (listing_fd(l) >= 0) {
        SYS(close)(fd);
        return;
    }
    dir_handle *h = dir_handle_new(fd);
    if (h) dirfd_keep_handle(l, h);
}

void dirfd_forget(const dos_listing &l) {
    if (listing_fd(l) < 0) return;
    if (g_ring && l.fd_slot < g_cap && g_ring[l.fd_slot] == &l) {
        drop_slot(l.fd_slot);
        return;
    }
    /* held from before a reset: only its descriptor to close */
    close_listing_fd(const_cast<dos_listing *>(&l));
}

int dirfd_shed(void) {
    int freed = 0;
    for (uint32_t i = 0; i < g_cap; ++i) {
        if (g_ring[i]) ++freed;
        drop_slot(i);
    }
    return freed;
}

void dirfd_reset(void) {
    if (!g_ring) return;
    dirfd_shed();
    free(g_ring);
    g_ring = nullptr;
    g_cap = 0;
    g_next = 0;
    g_kept = 0;
}
