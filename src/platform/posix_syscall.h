/*
 * posix_syscall.h - the host calls of the platform, through one table.
 *
 * Private to src/platform.  Every host call that can fail goes through
 * plat_sys, whose entries are the real calls, so that a unit test can put
 * a failing one in the place of any of them (platform_test.h) and reach
 * the paths a healthy host never takes: a full disk, a file system without
 * RENAME_NOREPLACE, a directory read that fails, a close that reports a
 * late write error, a clock that moves on without a sleep, a thread that
 * cannot be had.
 */
#ifndef UNTWINE_POSIX_SYSCALL_H
#define UNTWINE_POSIX_SYSCALL_H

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

struct open_how;

/* As the calls are declared, the variadic ones included; openat2 and
 * faccessat2 are system calls without a libc name. */
struct plat_syscalls {
    int (*openat)(int dirfd, const char *path, int flags, ...); /* mode with O_CREAT */
    long (*openat2)(int dirfd, const char *path, struct open_how *how, size_t size);
    int (*open)(const char *path, int flags, ...);
    int (*fstatat)(int dirfd, const char *path, struct stat *st, int flags);
    int (*fstat)(int fd, struct stat *st);
    int (*fstatfs)(int fd, struct statfs *st);
    long (*faccessat2)(int dirfd, const char *path, int mode, int flags);
    ssize_t (*getdents64)(int fd, void *buf, size_t size);
    int (*renameat2)(int from_dir, const char *from, int to_dir, const char *to, unsigned flags);
    int (*renameat)(int from_dir, const char *from, int to_dir, const char *to);
    int (*linkat)(int from_dir, const char *from, int to_dir, const char *to, int flags);
    int (*unlinkat)(int dirfd, const char *path, int flags);
    ssize_t (*read)(int fd, void *buf, size_t n);
    off_t (*lseek)(int fd, off_t offset, int whence);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    int (*close)(int fd);
    int (*fsync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t uid, gid_t gid);
    int (*futimens)(int fd, const struct timespec times[2]);
    int (*ftruncate)(int fd, off_t size);
    int (*fcntl)(int fd, int cmd, ...);
    int (*flock)(int fd, int op);
    int (*dup2)(int fd, int to);
    char *(*getcwd)(char *buf, size_t size);
    char *(*realpath)(const char *path, char *resolved);
    int (*getrlimit)(int resource, struct rlimit *rl);
    int (*setrlimit)(int resource, const struct rlimit *rl);
    int (*poll)(struct pollfd *fds, nfds_t n, int timeout);
    int (*isatty)(int fd);
    int (*ioctl)(int fd, unsigned long request, ...);
    int (*tcgetattr)(int fd, struct termios *t);
    int (*tcsetattr)(int fd, int when, const struct termios *t);
    pid_t (*tcgetpgrp)(int fd);
    int (*kill)(pid_t pid, int sig);
    int (*clock_gettime)(clockid_t clock, struct timespec *t);
    int (*ppoll)(struct pollfd *fds, nfds_t n, const struct timespec *timeout,
                 const sigset_t *mask);
    time_t (*time)(time_t *t);
    struct tm *(*localtime_r)(const time_t *t, struct tm *out);
    int (*pthread_create)(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg);
    void *(*malloc)(size_t n);
    void *(*calloc)(size_t n, size_t size);
    void *(*realloc)(void *p, size_t n);
    FILE *(*fdopen)(int fd, const char *mode);
    size_t (*fread)(void *buf, size_t size, size_t n, FILE *f);
    size_t (*fwrite)(const void *buf, size_t size, size_t n, FILE *f);
    int (*fflush)(FILE *f);
    int (*fseek)(FILE *f, long pos, int whence);
    long (*ftell)(FILE *f);
    int (*fclose)(FILE *f);
    int (*statx)(int dirfd, const char *path, int flags, unsigned mask, struct statx *st);
};

extern struct plat_syscalls plat_sys;

/* A host call through the table: SYS(openat)(dirfd, name, flags). */
#define SYS(name) (plat_sys.name)

#endif
