/*
 * syscall.cpp - the table of host calls and its setter for tests.
 *
 * The table, its defaults and the names the setter knows all come from
 * the one list of host.h; only the system calls libc has no name
 * for need a wrapper of their own here.  Tests replace an
 * entry by name and put everything back with plat_syscall_reset.
 */
#include "platform/host/host.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

static long real_openat2(int dirfd, const char *path, struct open_how *how, size_t size) {
    return syscall(SYS_openat2, dirfd, path, how, size);
}

static long real_faccessat2(int dirfd, const char *path, int mode, int flags) {
    return syscall(SYS_faccessat2, dirfd, path, mode, flags);
}

static ssize_t real_getdents64(int fd, void *buf, size_t size) { return getdents64(fd, buf, size); }

#define PLAT_SYSCALL_REAL(name, real, ret, args) real,
static const struct plat_syscalls REAL_SYSCALLS = {PLAT_SYSCALLS(PLAT_SYSCALL_REAL)};
#undef PLAT_SYSCALL_REAL

struct plat_syscalls plat_sys = REAL_SYSCALLS;

/* Each entry's name and place in the table, for the setter. */
struct syscall_slot {
    const char *name;
    size_t offset;
};

#define PLAT_SYSCALL_SLOT(name, real, ret, args) {#name, offsetof(struct plat_syscalls, name)},
static const struct syscall_slot SLOTS[] = {PLAT_SYSCALLS(PLAT_SYSCALL_SLOT)};
#undef PLAT_SYSCALL_SLOT
/* every entry can be named */
static_assert(sizeof SLOTS / sizeof SLOTS[0] * sizeof(plat_syscall_ptr) ==
                  sizeof(struct plat_syscalls),
              "one slot per entry");

static const struct syscall_slot *find_slot(const char *name) {
    for (const auto &s : SLOTS)
        if (name && strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

/* The entries are all function pointers of one size, so an entry is
 * copied as bytes, whatever its type. */
static plat_syscall_ptr slot_get(const struct plat_syscalls &t, const struct syscall_slot &s) {
    plat_syscall_ptr p;
    memcpy(&p, (const char *)&t + s.offset, sizeof p);
    return p;
}

static void slot_put(struct plat_syscalls &t, const struct syscall_slot &s, plat_syscall_ptr p) {
    memcpy((char *)&t + s.offset, &p, sizeof p);
}

int plat_syscall_set(const char *name, plat_syscall_ptr fn, plat_syscall_ptr *old) {
    const struct syscall_slot *s = find_slot(name);
    if (!s) {
        errno = EINVAL;
        return -1;
    }
    if (old) *old = slot_get(plat_sys, *s);
    if (!fn) fn = slot_get(REAL_SYSCALLS, *s);
    slot_put(plat_sys, *s, fn);
    return 0;
}

plat_syscall_ptr plat_syscall_real(const char *name) {
    const struct syscall_slot *s = find_slot(name);
    return s ? slot_get(REAL_SYSCALLS, *s) : nullptr;
}

/* Entry by entry, only those changed: a helper thread may be calling
 * through the others meanwhile. */
void plat_syscall_reset(void) {
    for (const auto &s : SLOTS) {
        plat_syscall_ptr real = slot_get(REAL_SYSCALLS, s);
        if (slot_get(plat_sys, s) != real) slot_put(plat_sys, s, real);
    }
}
