/*
 * platform_test.h - the platform's calls that nothing above it uses.
 *
 * Fault seams and probes for the tests, and pieces of the platform that
 * its own files share and its tests pin down.  Only the platform's files
 * and the tests include this; the program above sees platform.h alone, so
 * no product path can take its input from a test text or make allocation
 * fail.
 *
 * It also holds the setter of the table of host calls, through which a
 * test makes one fail or steps the clock.
 */
#ifndef UNTWINE_PLATFORM_TEST_H
#define UNTWINE_PLATFORM_TEST_H

#include "platform/platform.h"

/* ---- the host calls --------------------------------------------------- */

/* Any entry of the platform's table of host calls, as a generic pointer:
 * it is cast back to the entry's own type before it is called. */
typedef void (*plat_syscall_ptr)(void);

/* Puts fn in the place of the host call of that name ("openat", "write",
 * "clock_gettime", "malloc", ...; the names of host/host.h), nullptr
 * for the real call; the one it replaces in *old when old is given.  fn
 * must have the entry's type.  -1 with EINVAL for an unknown name. */
int plat_syscall_set(const char *name, plat_syscall_ptr fn, plat_syscall_ptr *old);
/* The real call of that name, or nullptr. */
plat_syscall_ptr plat_syscall_real(const char *name);
/* Every entry back to the real call. */
void plat_syscall_reset(void);

/* The same, typed: the entry that was there, cast to fn's type. */
template <class F> F *plat_syscall_swap(const char *name, F *fn) {
    plat_syscall_ptr old = nullptr;
    if (plat_syscall_set(name, (plat_syscall_ptr)fn, &old) != 0) return nullptr;
    return (F *)old;
}

#include <cstddef>

/* ---- drives and directories ----------------------------------------- */

int dos_drive_mapped(int drive); /* 1 if the drive has a host root */

/* Current directory of the current drive, full form "C:\WORK".
 * -1 with ERANGE when it does not fit in size bytes. */
int dos_get_cwd(char *buf, size_t size);

/* ---- names ------------------------------------------------------------ */

/* 1 when the host name matches the template as a search matches it where
 * nothing of its directory collides (an 8.3 name by its DOS name, any
 * other by itself, having an alias), else 0. */
int dos_wild_match(const char *tmpl, const char *name);

/* The DOS name a host name gets when nothing in its directory collides:
 * its upper-case form when it is a valid 8.3 name, else its alias. */
void dos_name_for_host(const char *host_name, char out[DOS_NAME_MAX + 1]);

/* The alias of a host name (contains '~'; a function of the name alone). */
void dos_alias_for_host(const char *host_name, char out[DOS_NAME_MAX + 1]);

/* ---- console ---------------------------------------------------------- */

/* Take console input from this text instead of standard input (nullptr:
 * back to standard input); as if it were not a terminal. */
void con_test_input(const char *text);

/* ---- break ------------------------------------------------------------ */

void brk_poll(void);         /* notice a pending break (checking on) */
void brk_poll_console(void); /* notice a pending break (always) */

/* ---- reading ahead ---------------------------------------------------- */

/* The directory reads queued for the helper threads or being read by
 * them now: a test waits for none before it goes on. */
int ahead_dirs_waiting(void);

/* 1 when helper threads read ahead (UNTWINE_THREADS above 1), else 0: a
 * test of what is read ahead has nothing to see without them. */
int dos_reading_ahead(void);

/* How long a directory read may take before it counts as slow (below 0:
 * back to the default), and what the pool has grown to: its helpers
 * started and its directory window. */
void ahead_slow_read_set(long long ns);
void ahead_shape(int *helpers, int *dir_window);

/* ---- memory ----------------------------------------------------------- */

/* Let the next `successes` allocations succeed and fail the rest (-1:
 * never fail), and fail any request larger than max_bytes (0: none). */
void dos_alloc_fail_after(int successes);
void dos_alloc_max(size_t max_bytes);

#endif
