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
int host_processors(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return (int)std::thread::hardware_concurrency();
}

/* The count UNTWINE_THREADS gives, or 0 when it gives none. */
static long threads_given(void) {
    const char *v = getenv("UNTWINE_THREADS");
    if (!v || !*v) return 0;
    char *end;
    long n = strtol(v, &end, 10);
    return *end == '\0' && n >= 1 ? n : 0;
}

bool host_threads_given(void) { return threads_given() > 0; }

int host_helpers_wanted(void) {
    long given = threads_given();
    if (given > 0) return given - 1 > HOST_HELPERS_MAX ? HOST_HELPERS_MAX : (int)(given - 1);
    int n = host_processors() - 1;
    if (n < 0) n = 0;
    return n > HOST_HELPERS_DEFAULT_MAX ? HOST_HELPERS_DEFAULT_MAX : n;
}

static thread_local bool tl_helper = false;

void host_mark_helper(void) { tl_helper = true; }

bool host_on_helper(void) { return tl_helper; }
