/*
 * memory.cpp - blocks of memory, with the controls that let a unit
 * test make allocations fail (the host's malloc practically never does).
 */
#include "platform/console/console.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstdlib>

static int successes_left = -1; /* -1: no limit on the count */
static size_t largest = 0;      /* 0: no limit on the size */

void *dos_alloc(size_t n) {
    brk_poll();
    if ((largest > 0 && n > largest) || successes_left == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    /* A request of 0 bytes still gets a block of its own, so that a null
     * result always means failure. */
    void *p = SYS(malloc)(n > 0 ? n : 1);
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    if (successes_left > 0) successes_left--;
    return p;
}

void dos_free(void *p) { free(p); }

void dos_alloc_fail_after(int successes) { successes_left = successes < 0 ? -1 : successes; }

void dos_alloc_max(size_t max_bytes) { largest = max_bytes; }
