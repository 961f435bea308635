/*
 * posix_file.cpp - files by DOS path: open, records, tell and seek, close,
 * status, delete, rename, and the perror form.
 *
 * Every path is resolved afresh through the listings, so an action reaches
 * exactly the host entry a search showed, or fails.  Links, fifos and
 * devices are never opened; a created or renamed file gets its DOS name in
 * upper case as host name.
 */
#include "platform/posix_internal.h"
#include "platform/posix_con_internal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

/* Streams opened for writing and their directories: closing one drops the
 * directory's listing, since the file's size in it is no longer true. */
static std::vector<std::pair<FILE *, std::string>> g_writers;

int open_regular(const std::string &host, int flags, struct stat *st) {
    /* O_NONBLOCK: a fifo put in the file's place must not hang the open */
    int fd = open(host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int err = 0;
    if (fstat(fd, st) != 0)
        err = errno;
    else if (S_ISDIR(st->st_mode))
        err = EISDIR;
    else if (!S_ISREG(st->st_mode))
        err = EACCES;
    if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

/* The entry a path names, which must exist. */
static int resolve_existing_as(const char *path, enum listing_check last, struct dos_target *t) {
    if (path_resolve_as(path, last, t) != 0) return -1;
    if (t->kind == TARGET_NAME && !t->entry) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

/* Afresh: the path of a file to be changed, moved or opened. */
static int resolve_existing(const char *path, struct dos_target *t) {
    return resolve_existing_as(path, CHECK_FRESH, t);
}

struct open_mode {
    const char *mode;
    int flags;          /* O_RDONLY, O_WRONLY or O_RDWR */
    int create;         /* create or empty */
    const char *stdio;
};

static const struct open_mode OPEN_MODES[] = {
    {"rb", O_RDONLY, 0, "rb"}, {"r", O_RDONLY, 0, "r"},   {"wb", O_WRONLY, 1, "wb"},
    {"w", O_WRONLY, 1, "w"},   {"r+b", O_RDWR, 0, "r+b"}, {"rb+", O_RDWR, 0, "r+b"},
    {"r+", O_RDWR, 0, "r+"},
};

static const struct open_mode *find_mode(const char *mode) {
    for (const auto &m : OPEN_MODES)
        if (mode && strcmp(m.mode, mode) == 0) return &m;
    return nullptr;
}

/* A new file: its DOS name in upper case, never over a host entry. */
static int create_new(const struct dos_target *t) {
    if (!t->last_fits || !dos_valid_name(t->last)) {
        errno = EINVAL;
        return -1;
    }
    if (listing_name_taken(*t->listing, t->last)) {
        errno = EEXIST;
        return -1;
    }
    int fd = open(target_new_host(t).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    listing_drop(t->dir.host);
    return fd;
}

/* An existing file for reading, writing or update. */
static int open_existing(const struct dos_target *t, const struct open_mode *m) {
    if (t->kind == TARGET_DIR || (t->entry->attrib & DOS_ATTR_DIR)) {
        errno = EISDIR;
        return -1;
    }
    if (t->entry->attrib & DOS_ATTR_SYSTEM) {
        errno = EACCES;
        return -1;
    }
    struct stat st;
    int fd = open_regular(target_host(t), m->flags, &st);
    if (fd < 0) return -1;
    /* read-only means read-only, for root as well */
    if (m->flags != O_RDONLY && !(st.st_mode & S_IWUSR)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if (m->create && ftruncate(fd, 0) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

FILE *dos_open(const char *path, const char *mode) {
    brk_poll();
    const struct open_mode *m = find_mode(mode);
    if (!m) {
        errno = EINVAL;
        return nullptr;
    }
    struct dos_target t;
    if (path_resolve_as(path, CHECK_FRESH, &t) != 0) return nullptr;
    int fd;
    if (t.kind == TARGET_NAME && !t.entry) {
        if (!m->create) {
            errno = ENOENT;
            return nullptr;
        }
        fd = create_new(&t);
    } else {
        fd = open_existing(&t, m);
    }
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, m->stdio);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (m->flags != O_RDONLY) {
        listing_drop(t.dir.host);
        g_writers.emplace_back(f, t.dir.host);
    }
    return f;
}

size_t dos_read(void *buf, size_t size, size_t count, FILE *f) {
    brk_poll();
    if (!f || !buf || size == 0) {
        if (!f) errno = EBADF;
        return 0;
    }
    return fread(buf, size, count, f);
}

size_t dos_write(const void *buf, size_t size, size_t count, FILE *f) {
    brk_poll();
    if (!f || !buf || size == 0) {
        if (!f) errno = EBADF;
        return 0;
    }
    return fwrite(buf, size, count, f);
}

int32_t dos_tell(FILE *f) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    long p = ftell(f);
    if (p < 0) return -1;
    if (p > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return (int32_t)p;
}

int dos_seek(FILE *f, int32_t pos) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    return fseek(f, (long)pos, SEEK_SET) == 0 ? 0 : -1;
}

int dos_flush(FILE *f) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    return fflush(f) == 0 ? 0 : -1;
}

int dos_close(FILE *f) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    for (size_t i = 0; i < g_writers.size(); ++i) {
        if (g_writers[i].first == f) {
            listing_drop(g_writers[i].second);
            g_writers.erase(g_writers.begin() + (long)i);
            break;
        }
    }
    return fclose(f) == 0 ? 0 : -1;
}

/* ---- status, delete, rename ------------------------------------------- */

int dos_stat(const char *path, struct dos_stat *st) {
    brk_poll();
    struct dos_target t;
    if (!st) {
        errno = EINVAL;
        return -1;
    }
    /* The file's own status is read afresh, not taken from the listing (it
     * may have changed in place), and it proves the file is there: so its
     * directory is trusted the first time, and checked only when the
     * status cannot be read. */
    static std::string host;  /* its room kept: a listing asks for thousands */
    struct stat hs;
    int read = -1;
    if (resolve_existing_as(path, CHECK_TRUSTED, &t) == 0) {
        target_host_into(&t, &host);
        read = fstatat(AT_FDCWD, host.c_str(), &hs, AT_SYMLINK_NOFOLLOW);
    }
    if (read != 0) {
        if (resolve_existing(path, &t) != 0) return -1;
        target_host_into(&t, &host);
        if (fstatat(AT_FDCWD, host.c_str(), &hs, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    }
    st->size = S_ISREG(hs.st_mode) ? (int64_t)hs.st_size : 0;
    st->mtime = hs.st_mtime;
    /* the host path begins with '/', so only the entry's own name hides */
    st->attrib = attrib_of(AT_FDCWD, host.c_str(), &hs);
    if (t.kind == TARGET_NAME && entry_host(*t.listing, *t.entry)[0] == '.')
        st->attrib |= DOS_ATTR_HIDDEN;
    return 0;
}

void (*plat_delete_hook)(void) = nullptr;

int dos_delete(const char *path) {
    brk_poll();
    con_out_flush();  /* a reader that went away stops the run before it */
    struct dos_target t;
    if (resolve_existing(path, &t) != 0) return -1;
    if (t.kind != TARGET_NAME) {
        errno = EACCES;
        return -1;
    }
    /* read-only and type afresh: a chmod does not change the directory */
    std::string host = target_host(&t);
    struct stat hs;
    if (fstatat(AT_FDCWD, host.c_str(), &hs, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(hs.st_mode) || !(hs.st_mode & S_IWUSR)) {
        errno = EACCES;
        return -1;
    }
    if (plat_delete_hook) plat_delete_hook();
    int r = unlink(host.c_str());
    int e = errno;
    listing_forget(*t.listing);
    errno = e;
    return r == 0 ? 0 : -1;
}

/* renameat2 without replacing; where the file system lacks it, a regular
 * file is linked under the new name and unlinked under the old one. */
static int rename_noreplace(const std::string &from, const std::string &to, bool regular) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if ((errno != EINVAL && errno != ENOSYS) || !regular) return -1;
    int saved = errno;
    if (link(from.c_str(), to.c_str()) != 0) {
        if (errno == EPERM || errno == ENOSYS) errno = saved;
        return -1;
    }
    if (unlink(from.c_str()) != 0) {
        int e = errno;
        unlink(to.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

/* The new name of a rename: same drive, a valid 8.3 name, not yet taken
 * by any DOS name of its directory. */
static int resolve_new_name(const char *new_path, int old_drive, struct dos_target *t) {
    int drive;
    const char *rest;
    if (path_split(new_path, &drive, &rest) != 0) {
        /* a drive that is not mapped is still another drive */
        if (errno == ENOENT && new_path && new_path[0] && new_path[1] == ':') errno = EXDEV;
        return -1;
    }
    if (drive != old_drive) {
        errno = EXDEV;
        return -1;
    }
    if (path_resolve_as(new_path, CHECK_FRESH, t) != 0) return -1;
    if (t->kind != TARGET_NAME || !t->last_fits || !dos_valid_name(t->last)) {
        errno = EINVAL;
        return -1;
    }
    if (t->entry || listing_name_taken(*t->listing, t->last)) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

int dos_rename(const char *old_path, const char *new_path) {
    brk_poll();
    con_out_flush();  /* a reader that went away stops the run before it */
    struct dos_target from, to;
    if (!old_path || !new_path) {
        errno = EINVAL;
        return -1;
    }
    /* both lengths are checked before anything is looked up */
    if (path_too_long(old_path) || path_too_long(new_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (resolve_existing(old_path, &from) != 0) return -1;
    if (from.kind != TARGET_NAME || (from.entry->attrib & DOS_ATTR_SYSTEM)) {
        errno = EACCES;
        return -1;
    }
    if (resolve_new_name(new_path, from.drive, &to) != 0) return -1;
    bool regular = !(from.entry->attrib & DOS_ATTR_DIR);
    int r = rename_noreplace(target_host(&from), target_new_host(&to), regular);
    int e = errno;
    listing_drop(from.dir.host);
    listing_drop(to.dir.host);
    errno = e;
    return r;
}

void dos_perror(const char *prefix) {
    int e = errno;
    con_eprintf("%s: %s\n", prefix ? prefix : "", strerror(e));
    errno = e;
}
