/*
 * platform_test.h - what only the tests use of the platform.
 *
 * Included by tests, never by the program: nothing above src/platform
 * includes it.
 */
#ifndef UNTWINE_PLATFORM_TEST_H
#define UNTWINE_PLATFORM_TEST_H

#include "platform/platform.h"

/* ---- the host calls --------------------------------------------------- */

/* Any entry of the platform's table of host calls, as a generic pointer:
 * it is cast back to the entry's own type before it is called. */
typedef void (*plat_syscall_ptr)(void);

/* Puts fn in the place of the host call of that name ("openat", "write",
 * "clock_gettime", "malloc", ...; the names of posix_syscall.h), nullptr
 * for the real call; the one it replaces in *old when old is given.  fn
 * must have the entry's type.  -1 with EINVAL for an unknown name. */
int plat_syscall_set(const char *name, plat_syscall_ptr fn, plat_syscall_ptr *old);
/* The real call of that name, or nullptr. */
plat_syscall_ptr plat_syscall_real(const char *name);
/* Every entry back to the real call. */
void plat_syscall_reset(void);

/* The same, typed: the entry that was there, cast to fn's type. */
template <class F>
F *plat_syscall_swap(const char *name, F *fn) {
    plat_syscall_ptr old = nullptr;
    if (plat_syscall_set(name, (plat_syscall_ptr)fn, &old) != 0) return nullptr;
    return (F *)old;
}

#endif
