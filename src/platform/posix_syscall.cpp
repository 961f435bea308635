/*
 * posix_syscall.cpp - the table of host calls and its setter for tests.
 *
 * The defaults are the real calls; only the system calls libc has no name
 * for need a line of their own.  Tests replace an
 * entry by name and put everything back with plat_syscall_reset.
 */
#include "platform/posix_syscall.h"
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

static const struct plat_syscalls REAL_SYSCALLS = {
    openat,
    real_openat2,
    open,
    fstatat,
    fstat,
    fstatfs,
    real_faccessat2,
    real_getdents64,
    renameat2,
    renameat,
    linkat,
    unlinkat,
    read,
    lseek,
    write,
    close,
    fsync,
    fchmod,
    fchown,
    futimens,
    ftruncate,
    fcntl,
    flock,
    dup2,
    getcwd,
    realpath,
    getrlimit,
    setrlimit,
    poll,
    isatty,
    ioctl,
    tcgetattr,
    tcsetattr,
    tcgetpgrp,
    kill,
    clock_gettime,
    ppoll,
    time,
    localtime_r,
    pthread_create,
    malloc,
    calloc,
    realloc,
    fdopen,
    fread,
    fwrite,
    fflush,
    fseek,
    ftell,
    fclose,
    statx,
};

struct plat_syscalls plat_sys = REAL_SYSCALLS;

/* Each entry's name and place in the table, for the setter. */
struct syscall_slot {
    const char *name;
    size_t offset;
};

#define SLOT(name)                                                                                 \
    { #name, offsetof(struct plat_syscalls, name) }
static const struct syscall_slot SLOTS[] = {
    SLOT(openat),    SLOT(openat2),     SLOT(open),           SLOT(fstatat),       SLOT(fstat),
    SLOT(fstatfs),   SLOT(faccessat2),  SLOT(getdents64),     SLOT(renameat2),     SLOT(renameat),
    SLOT(linkat),    SLOT(unlinkat),    SLOT(read),           SLOT(lseek),         SLOT(write),
    SLOT(close),     SLOT(fsync),       SLOT(fchmod),         SLOT(fchown),        SLOT(futimens),
    SLOT(ftruncate), SLOT(fcntl),       SLOT(flock),          SLOT(dup2),          SLOT(getcwd),
    SLOT(realpath),  SLOT(getrlimit),   SLOT(setrlimit),      SLOT(poll),          SLOT(isatty),
    SLOT(ioctl),     SLOT(tcgetattr),   SLOT(tcsetattr),      SLOT(clock_gettime), SLOT(ppoll),
    SLOT(time),      SLOT(localtime_r), SLOT(pthread_create), SLOT(malloc),        SLOT(calloc),
    SLOT(realloc),   SLOT(fdopen),      SLOT(fread),          SLOT(fwrite),        SLOT(fflush),
    SLOT(fseek),     SLOT(ftell),       SLOT(fclose),         SLOT(statx),         SLOT(tcgetpgrp),
    SLOT(kill),
};
#undef SLOT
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
