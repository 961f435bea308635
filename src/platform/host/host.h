/*
 * host/host.h - the host room: what the platform asks of the host.
 *
 * The table of host calls: every host call that can fail goes through
 * plat_sys, whose entries are the real calls, so that a unit test can put
 * a failing one in the place of any of them (platform_test.h) and reach
 * the paths a healthy host never takes: a full disk, a file system without
 * RENAME_NOREPLACE, a directory read that fails, a close that reports a
 * late write error, a clock that moves on without a sleep, a thread that
 * cannot be had.  Then opening beneath a root, with no link followed,
 * the identity of an entry and a descriptor that closes once.
 * Nothing here knows drives, listings or DOS names.
 */
#ifndef UNTWINE_PLATFORM_HOST_H
#define UNTWINE_PLATFORM_HOST_H

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <termios.h>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <string>

struct open_how;

/* Every host call of the table, in one list: its name, the real call
 * behind it (openat2, faccessat2 and getdents64 are system calls with a
 * wrapper of the platform's own), its result and its parameters as the
 * call is declared, the variadic ones included. */
#define PLAT_SYSCALLS(X)                                                                           \
    X(openat, openat, int, (int dirfd, const char *path, int flags, ...))                          \
    X(openat2, real_openat2, long,                                                                 \
      (int dirfd, const char *path, struct open_how *how, size_t size))                            \
    X(open, open, int, (const char *path, int flags, ...))                                         \
    X(fstatat, fstatat, int, (int dirfd, const char *path, struct stat *st, int flags))            \
    X(fstat, fstat, int, (int fd, struct stat *st))                                                \
    X(fstatfs, fstatfs, int, (int fd, struct statfs *st))                                          \
    X(faccessat2, real_faccessat2, long, (int dirfd, const char *path, int mode, int flags))       \
    X(getdents64, real_getdents64, ssize_t, (int fd, void *buf, size_t size))                      \
    X(renameat2, renameat2, int,                                                                   \
      (int from_dir, const char *from, int to_dir, const char *to, unsigned flags))                \
    X(renameat, renameat, int, (int from_dir, const char *from, int to_dir, const char *to))       \
    X(linkat, linkat, int,                                                                         \
      (int from_dir, const char *from, int to_dir, const char *to, int flags))                     \
    X(unlinkat, unlinkat, int, (int dirfd, const char *path, int flags))                           \
    X(read, read, ssize_t, (int fd, void *buf, size_t n))                                          \
    X(lseek, lseek, off_t, (int fd, off_t offset, int whence))                                     \
    X(write, write, ssize_t, (int fd, const void *buf, size_t n))                                  \
    X(close, close, int, (int fd))                                                                 \
    X(fsync, fsync, int, (int fd))                                                                 \
    X(fchmod, fchmod, int, (int fd, mode_t mode))                                                  \
    X(fchown, fchown, int, (int fd, uid_t uid, gid_t gid))                                         \
    X(futimens, futimens, int, (int fd, const struct timespec times[2]))                           \
    X(ftruncate, ftruncate, int, (int fd, off_t size))                                             \
    X(fcntl, fcntl, int, (int fd, int cmd, ...))                                                   \
    X(flock, flock, int, (int fd, int op))                                                         \
    X(dup2, dup2, int, (int fd, int to))                                                           \
    X(getcwd, getcwd, char *, (char *buf, size_t size))                                            \
    X(realpath, realpath, char *, (const char *path, char *resolved))                              \
    X(getrlimit, getrlimit, int, (int resource, struct rlimit *rl))                                \
    X(setrlimit, setrlimit, int, (int resource, const struct rlimit *rl))                          \
    X(poll, poll, int, (struct pollfd * fds, nfds_t n, int timeout))                               \
    X(isatty, isatty, int, (int fd))                                                               \
    X(ioctl, ioctl, int, (int fd, unsigned long request, ...))                                     \
    X(tcgetattr, tcgetattr, int, (int fd, struct termios *t))                                      \
    X(tcsetattr, tcsetattr, int, (int fd, int when, const struct termios *t))                      \
    X(tcgetpgrp, tcgetpgrp, pid_t, (int fd))                                                       \
    X(kill, kill, int, (pid_t pid, int sig))                                                       \
    X(clock_gettime, clock_gettime, int, (clockid_t clock, struct timespec * t))                   \
    X(ppoll, ppoll, int,                                                                           \
      (struct pollfd * fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask))       \
    X(time, time, time_t, (time_t * t))                                                            \
    X(localtime_r, localtime_r, struct tm *, (const time_t *t, struct tm *out))                    \
    X(pthread_create, pthread_create, int,                                                         \
      (pthread_t * thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg))         \
    X(malloc, malloc, void *, (size_t n))                                                          \
    X(calloc, calloc, void *, (size_t n, size_t size))                                             \
    X(realloc, realloc, void *, (void *p, size_t n))                                               \
    X(fdopen, fdopen, FILE *, (int fd, const char *mode))                                          \
    X(fread, fread, size_t, (void *buf, size_t size, size_t n, FILE *f))                           \
    X(fwrite, fwrite, size_t, (const void *buf, size_t size, size_t n, FILE *f))                   \
    X(fflush, fflush, int, (FILE * f))                                                             \
    X(fseek, fseek, int, (FILE * f, long pos, int whence))                                         \
    X(ftell, ftell, long, (FILE * f))                                                              \
    X(fclose, fclose, int, (FILE * f))                                                             \
    X(statx, statx, int, (int dirfd, const char *path, int flags, unsigned mask, struct statx *st))

/* a result type and a parameter list: parentheses around them would break them */
#define PLAT_SYSCALL_MEMBER(name, real, ret, args)                                                 \
    ret(*name) args;  // NOLINT(bugprone-macro-parentheses)
struct plat_syscalls {
    PLAT_SYSCALLS(PLAT_SYSCALL_MEMBER)
};
#undef PLAT_SYSCALL_MEMBER

extern struct plat_syscalls plat_sys;

/* A host call through the table: SYS(openat)(dirfd, name, flags). */
#define SYS(name) (plat_sys.name)

/* ---- steps that rooms register -------------------------------------- */

/*
 * A small fixed table of steps, each registered once by the room that
 * needs it and run in the order registered.  A lower room runs them
 * where it would otherwise have to name a room above it; registration
 * and the runs are the main thread's.
 */
template <class F, int N> struct step_table {
    F *steps[N] = {};
    int count = 0;
    /* Registers step unless it is registered already. */
    void add(F *step) {
        for (int i = 0; i < count; ++i)
            if (steps[i] == step) return;
        assert(count < N && "room for every room's step");
        if (count < N) steps[count++] = step;
    }
};

/* ---- the threads of the run (threads.cpp) ----------------------------- */

enum {
    HOST_HELPERS_MAX = 15,        /* helper threads at most, whatever is asked */
    HOST_HELPERS_DEFAULT_MAX = 3, /* and at most without UNTWINE_THREADS */
};
/* The helper threads the run asks for: UNTWINE_THREADS less the main
 * one, or by default one per processor the process may run on but one,
 * at most HOST_HELPERS_DEFAULT_MAX. */
int host_helpers_wanted(void);
/* Whether UNTWINE_THREADS gave the count; the processors the process may
 * run on. */
bool host_threads_given(void);
int host_processors(void);
/* Marks the calling thread as a helper; true on one so marked. */
void host_mark_helper(void);
bool host_on_helper(void);

/* ---- opening beneath a root (beneath.cpp) ----------------------------- */

/* Opens the host path rel (below the root open as root_fd; "" for the
 * root itself) from that descriptor, never following a symbolic link and
 * never leaving the root: a link anywhere on the way fails with ELOOP.
 * flags as openat's; O_NOFOLLOW and O_CLOEXEC are added. */
int open_beneath(int root_fd, const std::string &rel, int flags);
/* A subdirectory by its one name in the open directory dirfd, for
 * reading, never through a link; again when a signal cuts the open short. */
int open_subdir(int dirfd, const char *name);
/* One openat2 of path beneath dirfd, no link followed (flags and
 * O_NOFOLLOW|O_CLOEXEC); EAGAIN, a rename that raced the look-up, is
 * asked again a few times.  -1 with ENOSYS where the kernel lacks it.
 * Safe on a helper thread. */
int open_resolved(int dirfd, const char *path, int flags);
/* Tests: 1 walks every path one component at a time, as on a kernel
 * without openat2. */
extern int plat_beneath_by_component;
/* A room that keeps descriptors open registers how to close them all
 * (how many it closed): an open beneath a root that ran out of
 * descriptors (EMFILE) is tried once more when any were closed. */
void beneath_on_exhausted(int (*shed)(void));
/* Closes a descriptor and keeps errno as it was. */
void close_keep_errno(int fd);

/* ---- the identity of a file system entry ------------------------------ */

/*
 * What tells one entry of the file systems from every other while it
 * exists: its device and inode, and nothing else.  Its type, size and
 * times are what the entry holds now, not which one it is: a check of
 * those is made beside the identity, by name, where it matters.
 */
struct entry_id {
    uint64_t dev;
    uint64_t ino;
};
/* The identity a status shows, and the one an identity kept since holds
 * (anything that keeps the dev and ino it was read with: a listing, a
 * table's entry, a listed copy). */
inline entry_id entry_of(const struct stat &st) {
    return {(uint64_t)st.st_dev, (uint64_t)st.st_ino};
}
template <class Kept>
requires requires(const Kept &k) {
    k.dev;
    k.ino;
}
inline entry_id entry_of(const Kept &k) { return {(uint64_t)k.dev, (uint64_t)k.ino}; }
/* Whether a and b (statuses or identities kept) are the same entry. */
template <class A, class B> inline bool same_entry(const A &a, const B &b) {
    entry_id x = entry_of(a), y = entry_of(b);
    return x.dev == y.dev && x.ino == y.ino;
}

/* ---- a descriptor with one owner -------------------------------------- */

/*
 * Holds a descriptor and closes it once: when it goes out of scope, at
 * reset(), never after release() has handed it on.  The close keeps
 * errno, so a failure's errno outlives the early return that closes the
 * descriptor; a close whose own result matters is made by the caller,
 * after release().
 */
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    owned_fd(owned_fd &&o) noexcept : fd_(o.release()) {}
    owned_fd &operator=(owned_fd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~owned_fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    /* The descriptor, no longer closed here. */
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /* Closes the one held (unless it is fd) and holds fd. */
    void reset(int fd = -1) {
        int old = fd_;
        fd_ = fd;
        if (old >= 0 && old != fd) close_keep_errno(old);
    }

private:
    int fd_ = -1;
};

/* ---- directory descriptors shared with helpers (dirhandle.cpp) ------- */

/* A directory descriptor that a helper's job may use while its keeper
 * (the descriptors kept with listings, the walk, a job that opened it)
 * goes on: one keeper at a time and a loan for each job that uses it,
 * counted; the descriptor is closed once, by whoever gives up the last,
 * on whatever thread.  So the keeper lets go whenever it likes and waits
 * for no job. */
struct dir_handle {
    std::atomic<int> refs; /* the keeper's and every loan's */
    /* the keeper let go: counted in dir_handles_on_loan until it closes */
    std::atomic<bool> let_go;
    int fd;
};
/* A handle for fd, which it now owns, held by the caller as its keeper;
 * nullptr without memory (fd then closed). */
struct dir_handle *dir_handle_new(int fd);
/* A loan of h for a job, and its return: the last one closes. */
void dir_handle_lend(struct dir_handle *h);
void dir_handle_return(struct dir_handle *h);
/* The keeper is done with h: closed now, or by the last loan returned. */
void dir_handle_let_go(struct dir_handle *h);
/* Whether a job has a loan of h; exact on the thread that alone lends it. */
bool dir_handle_lent(const struct dir_handle *h);
/* Descriptors let go by their keepers and still open for a job: they
 * count against the budget of those kept until they close. */
int dir_handles_on_loan(void);

#endif
