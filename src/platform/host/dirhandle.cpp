/*
 * dirhandle.cpp - directory descriptors with a keeper and loans.
 *
 * A helper reads in a directory through a descriptor that the main thread
 * keeps open and may want to close at any moment (its budget is full, the
 * walk went back up).  Rather than take back or wait for the helper, the
 * keeper gives up its hold and the descriptor stays open for as long as
 * a loan of it is out.
 */
#include "platform/host/host.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

/* Handles let go of but still open, across all keepers: a count the
 * budget of kept descriptors takes into account, read on the main
 * thread and changed wherever a handle closes. */
static std::atomic<int> g_on_loan{0};

struct dir_handle *dir_handle_new(int fd) {
    assert(fd >= 0);
    void *m = malloc(sizeof(dir_handle));
    if (!m) {
        errno = ENOMEM;
        close_keep_errno(fd);
        return nullptr;
    }
    dir_handle *h = new (m) dir_handle;
    h->refs.store(1, std::memory_order_relaxed);
    h->let_go.store(false, std::memory_order_relaxed);
    h->fd = fd;
    return h;
}

/* A loan is taken only by a thread that has the handle from its keeper or
 * another loan, so the count is above 0 and nothing orders it. */
void dir_handle_lend(struct dir_handle *h) {
    int before = h->refs.fetch_add(1, std::memory_order_relaxed);
    assert(before > 0);
    (void)before;
}

/* The last one out closes: its acquire sees every use of the descriptor
 * before the others' releases, and the keeper's let_go. */
static void handle_drop(struct dir_handle *h) {
    int before = h->refs.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    if (before != 1) return;
    if (h->let_go.load(std::memory_order_relaxed))
        g_on_loan.fetch_sub(1, std::memory_order_relaxed);
    SYS(close)(h->fd);
    h->~dir_handle();
    free(h);
}

void dir_handle_return(struct dir_handle *h) { handle_drop(h); }

/* Counted as on loan before the keeper's hold goes, so that the count
 * never falls below what is open: the last loan may go at once. */
void dir_handle_let_go(struct dir_handle *h) {
    assert(!h->let_go.load(std::memory_order_relaxed));
    h->let_go.store(true, std::memory_order_relaxed);
    g_on_loan.fetch_add(1, std::memory_order_relaxed);
    handle_drop(h);
}

bool dir_handle_lent(const struct dir_handle *h) {
    return h->refs.load(std::memory_order_acquire) > 1;
}

int dir_handles_on_loan(void) { return g_on_loan.load(std::memory_order_relaxed); }
