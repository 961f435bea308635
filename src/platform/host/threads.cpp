/*
 * threads.cpp - the threads the run may have, and which one runs now.
 */
#include "platform/host/host.h"

#include <cstdlib>
#include <sched.h>
#include <thread>

/* UNTWINE_THREADS: the threads of the run, the main one included; 1 for
 * none but it.  By default one per processor the process may run on, at
 * most HOST_HELPERS_DEFAULT_MAX helpers. */
static int processors(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return (int)std::thread::hardware_concurrency();
}

int host_helpers_wanted(void) {
    const char *v = getenv("UNTWINE_THREADS");
    if (v && *v) {
        char *end;
        long n = strtol(v, &end, 10);
        if (*end == '\0' && n >= 1)
            return n - 1 > HOST_HELPERS_MAX ? HOST_HELPERS_MAX : (int)(n - 1);
    }
    int n = processors() - 1;
    if (n < 0) n = 0;
    return n > HOST_HELPERS_DEFAULT_MAX ? HOST_HELPERS_DEFAULT_MAX : n;
}

static thread_local bool tl_helper = false;

void host_mark_helper(void) { tl_helper = true; }

bool host_on_helper(void) { return tl_helper; }
