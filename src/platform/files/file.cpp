/*
 * file.cpp - files by DOS path: open, records, tell and seek, close,
 * status, delete, rename, and the perror form.
 *
 * Every path is resolved afresh through the listings, and every action is
 * made relative to the descriptor of the directory that holds the entry,
 * opened beneath the drive's root and checked to be the directory listed,
 * after checking that the entry is still the one shown: an action reaches
 * exactly the host entry a search showed, or fails, whatever another user
 * renames or swaps for a link meanwhile.  Links, fifos and devices are
 * never opened; a created or renamed file gets its DOS name in upper case
 * as host name.
 */
#include "platform/ahead/ahead.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int open_regular(int dirfd, const char *name, int flags, struct stat *st) {
    /* O_NONBLOCK: a fifo put in the file's place must not hang the open */
    int fd;
    do {
        fd = SYS(openat)(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int err = 0;
    if (SYS(fstat)(fd, st) != 0)
        err = errno;
    else if (S_ISDIR(st->st_mode))
        err = EISDIR;
    else if (!S_ISREG(st->st_mode))
        err = EACCES;
    if (err == 0 && SYS(fcntl)(fd, F_SETFL, SYS(fcntl)(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err) {
        SYS(close)(fd);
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
    int flags;  /* O_RDONLY, O_WRONLY or O_RDWR */
    int create; /* create or empty */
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
    if (!t->last_fits || !dos_valid_name(t->last) || dos_device_name(t->last)) {
        errno = EINVAL;
        return -1;
    }
    if (listing_name_taken(*t->listing, t->last)) {
        errno = EEXIST;
        return -1;
    }
    int dirfd = target_dir_open(t, O_PATH);
    if (dirfd < 0) return -1;
    int fd =
        SYS(openat)(dirfd, t->last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    close_keep_errno(dirfd);
    listing_forget(*t->listing);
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
    int dirfd = target_dir_open(t, O_PATH);
    if (dirfd < 0) return -1;
    struct stat st;
    int fd = open_regular(dirfd, entry_host(*t->listing, *t->entry), m->flags, &st);
    close_keep_errno(dirfd);
    if (fd < 0) return -1;
    /* the file the listing showed, not one put in its place since */
    int err = entry_shows(*t->entry, st) ? 0 : ENOENT;
    /* read-only means read-only, for root as well */
    if (!err && m->flags != O_RDONLY && !(st.st_mode & S_IWUSR)) err = EACCES;
    if (err) {
        SYS(close)(fd);
        errno = err;
        return -1;
    }
    if (m->create && SYS(ftruncate)(fd, 0) != 0) {
        int e = errno;
        SYS(close)(fd);
        errno = e;
        return -1;
    }
    return fd;
}

struct dos_file *file_of_fd(int fd, const char *mode) {
    struct dos_file *f = (struct dos_file *)SYS(malloc)(sizeof *f);
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    f->fp = SYS(fdopen)(fd, mode);
    if (!f->fp) {
        int e = errno;
        free(f);
        errno = e;
        return nullptr;
    }
    f->drops_listing = false;
    f->dir = {0, 0};
    return f;
}

struct dos_file *dos_open(const char *path, const char *mode) {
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
    struct dos_file *f = file_of_fd(fd, m->stdio);
    if (!f) {
        int e = errno;
        SYS(close)(fd);
        errno = e;
        return nullptr;
    }
    if (m->flags != O_RDONLY) {
        f->dir = {t.listing->dev, t.listing->ino};
        listing_drop_id(f->dir.dev, f->dir.ino);
        f->drops_listing = true;
    }
    return f;
}

size_t dos_read(void *buf, size_t size, size_t count, struct dos_file *f) {
    brk_poll();
    if (!f || !buf || size == 0) {
        if (!f) errno = EBADF;
        return 0;
    }
    return SYS(fread)(buf, size, count, f->fp);
}

size_t dos_write(const void *buf, size_t size, size_t count, struct dos_file *f) {
    brk_poll();
    if (!f || !buf || size == 0) {
        if (!f) errno = EBADF;
        return 0;
    }
    return SYS(fwrite)(buf, size, count, f->fp);
}

int32_t dos_tell(struct dos_file *f) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    long p = SYS(ftell)(f->fp);
    if (p < 0) return -1;
    if (p > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return (int32_t)p;
}

int dos_seek(struct dos_file *f, int32_t pos) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    return SYS(fseek)(f->fp, (long)pos, SEEK_SET) == 0 ? 0 : -1;
}

int dos_flush(struct dos_file *f) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    return SYS(fflush)(f->fp) == 0 ? 0 : -1;
}

int dos_sync(struct dos_file *f) {
    if (dos_flush(f) != 0) return -1;
    int fd = fileno(f->fp);
    int r;
    while ((r = SYS(fsync)(fd)) != 0 && errno == EINTR) {}
    return r == 0 ? 0 : -1;
}

int dos_close(struct dos_file *f) {
    brk_poll();
    if (!f) {
        errno = EBADF;
        return -1;
    }
    if (f->drops_listing) listing_drop_id(f->dir.dev, f->dir.ino);
    int r = SYS(fclose)(f->fp) == 0 ? 0 : -1;
    int e = errno;
    free(f);
    errno = e;
    return r;
}

/* A file that is no file (nullptr) has failed and has no more to read. */
int dos_error(struct dos_file *f) { return !f || ferror(f->fp) ? 1 : 0; }

int dos_eof(struct dos_file *f) { return !f || feof(f->fp) ? 1 : 0; }

/* ---- status, delete, rename ------------------------------------------- */

/* The status of a resolved entry and its attributes.  Trusted: read in
 * the directory its listing was read through, while that descriptor is
 * kept.  Else the entry itself opened beneath the root (a link there stops
 * the open, and only the entry's own name hides), or, for a link, read in
 * its directory, opened beneath the root and checked to be the one listed. */
static int target_status(const struct dos_target *t, int trusted, struct stat *hs,
                         unsigned char *attrib) {
    if (t->kind == TARGET_NAME) {
        const char *name = entry_host(*t->listing, *t->entry);
        int kept = listing_fd(*t->listing);
        if (trusted && kept >= 0) {
            if (SYS(fstatat)(kept, name, hs, AT_SYMLINK_NOFOLLOW) != 0) return -1;
            *attrib = attrib_of(kept, name, hs);
            return 0;
        }
        int fd = beneath_open(t->drive, host_join(t->dir.host, name), O_PATH);
        if (fd >= 0) {
            int r = SYS(fstat)(fd, hs);
            if (r == 0)
                *attrib = (unsigned char)((attrib_of(fd, "", hs) & ~DOS_ATTR_HIDDEN) |
                                          (name[0] == '.' ? DOS_ATTR_HIDDEN : 0));
            close_keep_errno(fd);
            return r;
        }
        if (errno != ELOOP) return -1;
    }
    int dirfd = target_dir_open(t, O_PATH);
    if (dirfd < 0) return -1;
    int r;
    if (t->kind == TARGET_NAME) {
        const char *name = entry_host(*t->listing, *t->entry);
        r = SYS(fstatat)(dirfd, name, hs, AT_SYMLINK_NOFOLLOW);
        if (r == 0) *attrib = attrib_of(dirfd, name, hs);
    } else {
        r = SYS(fstat)(dirfd, hs);
        /* the directory itself: only the entry's own name hides */
        if (r == 0) *attrib = attrib_of(dirfd, "", hs) & (unsigned char)~DOS_ATTR_HIDDEN;
    }
    close_keep_errno(dirfd);
    return r;
}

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
    struct stat hs;
    unsigned char attrib = 0;
    int read = -1;
    if (ahead_take_status(path, &hs, &attrib) == 0)
        read = 0;
    else if (resolve_existing_as(path, CHECK_TRUSTED, &t) == 0)
        read = target_status(&t, 1, &hs, &attrib);
    if (read != 0) {
        if (resolve_existing(path, &t) != 0) return -1;
        if (target_status(&t, 0, &hs, &attrib) != 0) return -1;
    }
    st->size = S_ISREG(hs.st_mode) ? (int64_t)hs.st_size : 0;
    st->mtime = hs.st_mtime;
    st->attrib = attrib;
    return 0;
}

/* The last component of a DOS path, in upper case: 0, or -1 (ENOENT). */
int path_last_upper(const char *path, char up[DOS_NAME_MAX + 1]) {
    const char *last = path ? strrchr(path, '\\') : nullptr;
    last = last ? last + 1 : path;
    if (last && last[0] && last[1] == ':') last += 2;
    if (!last || !*last || name_upper(last, up, DOS_NAME_MAX + 1) != 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

/* The status of the file path in listed directory dir, read on the main
 * thread: its name found in the directory's cached listing, read in the
 * directory reached from the nearest kept one.  -1 when the cache no
 * longer holds the listing, or the read fails: then it is looked up. */
static int listed_status(int32_t dir, const char *path, struct stat *hs, unsigned char *attrib) {
    struct dir_id id;
    uint32_t generation;
    int drive;
    char up[DOS_NAME_MAX + 1];
    if (dirtab_id(dir, &id, &generation, &drive) != 0 || path_last_upper(path, up) != 0) return -1;
    /* while the generation holds, a look-up of the path would reach the
     * listed directory: else the path is looked up, and checked */
    if (!listing_generation_holds(generation)) return -1;
    dos_listing_ref l(listing_cached(id));
    const dos_entry *e = l ? listing_find(*l, up) : nullptr;
    if (!e) return -1;
    bool borrowed = true;
    int fd = listing_fd(*l) >= 0 ? listing_fd(*l) : dirtab_reach(dir, &drive, &borrowed);
    if (fd < 0) return -1;
    const char *name = entry_host(*l, *e);
    int r = SYS(fstatat)(fd, name, hs, AT_SYMLINK_NOFOLLOW);
    if (r == 0) *attrib = attrib_of(fd, name, hs);
    if (!borrowed) close_keep_errno(fd);
    return r;
}

/* Whether a path looked up leads to the directory dir was listed as (or
 * dir was never listed, as where the table had no memory for it). */
static bool leads_to_listed(int32_t dir, const struct dos_target &t) {
    struct dir_id held;
    uint32_t generation;
    int drive;
    if (t.kind != TARGET_NAME || dirtab_id(dir, &held, &generation, &drive) != 0) return true;
    return dirtab_matches(dir, t.listing->dev, t.listing->ino);
}

int dos_stat_listed(int32_t dir, const char *path, struct dos_stat *st, struct dos_file_id *id) {
    brk_poll();
    if (!st || !id || !path) {
        errno = EINVAL;
        return -1;
    }
    struct stat hs;
    unsigned char attrib = 0;
    int read = -1;
    if (ahead_take_status(path, &hs, &attrib) == 0 || listed_status(dir, path, &hs, &attrib) == 0)
        read = 0;
    /* else looked up as dos_stat looks it up, trusted first; the directory
     * it leads to must be the one listed, or what it shows is another's */
    struct dos_target t;
    if (read != 0 && resolve_existing_as(path, CHECK_TRUSTED, &t) == 0 && leads_to_listed(dir, t))
        read = target_status(&t, 1, &hs, &attrib);
    if (read != 0) {
        if (resolve_existing(path, &t) != 0) return -1;
        if (!leads_to_listed(dir, t)) {
            errno = DOS_ECHANGED;
            return -1;
        }
        if (target_status(&t, 0, &hs, &attrib) != 0) return -1;
    }
    st->size = S_ISREG(hs.st_mode) ? (int64_t)hs.st_size : 0;
    st->mtime = hs.st_mtime;
    st->attrib = attrib;
    file_id_of(hs, id);
    return 0;
}

/* The entry the last component of path names in the listing of listed
 * directory dir, as a look-up of the path through the cached listings
 * would find it: only while the cache's generation since it was listed
 * holds (then that look-up would reach the listed directory, by the host
 * path it had then), and for a path with no "..", which is always looked
 * up afresh.  The directory's host path goes to *host when its descriptor
 * is not kept, for the status to be read beneath the root. */
static int listed_target(const char *path, int32_t dir, struct dos_target *t, std::string *host) {
    struct dir_id id;
    uint32_t generation;
    int listed_drive;
    if (dirtab_id(dir, &id, &generation, &listed_drive) != 0) return -1;
    if (!listing_generation_holds(generation)) return -1;
    const dos_listing *l = listing_cached(id);
    if (!l) return -1;
    int drive;
    const char *rest;
    if (path_split(path, &drive, &rest) != 0 || drive != listed_drive || strstr(rest, ".."))
        return -1;
    if (listing_fd(*l) < 0 && dirtab_host(dir, drive, host) != 0) return -1;
    char up[DOS_NAME_MAX + 1];
    if (path_last_upper(rest, up) != 0) return -1;
    const dos_entry *e = listing_find(*l, up);
    if (!e) return -1;
    t->drive = drive;
    t->kind = TARGET_NAME;
    t->listing = dos_listing_ref(l);
    t->entry = e;
    return 0;
}

/* Found as dos_stat first resolves, through the listings as they are
 * cached: the helper reads the status where dos_stat would. */
int stat_ahead(const char *path, int32_t dir) {
    struct dos_target t;
    if (ahead_room(AHEAD_STATUS) <= 0 || !path) return -1;
    /* its room kept from hint to hint */
    static std::string host;
    if (dir >= 0 && listed_target(path, dir, &t, &host) == 0)
        return ahead_status(path, plat_drives[t.drive].root_fd, t, host);
    if (resolve_existing_as(path, CHECK_TRUSTED, &t) != 0) return -1;
    /* a path that leads elsewhere than the listed directory now is read
     * by the listing itself, which says so */
    if (!leads_to_listed(dir, t)) return -1;
    return ahead_status(path, plat_drives[t.drive].root_fd, t, t.dir.host);
}

void (*plat_delete_hook)(void) = nullptr;

int dos_delete(const char *path) {
    brk_poll();
    con_out_flush(); /* a reader that went away stops the run before it */
    struct dos_target t;
    if (resolve_existing(path, &t) != 0) return -1;
    if (t.kind != TARGET_NAME) {
        errno = EACCES;
        return -1;
    }
    int dirfd = target_dir_open(&t, O_PATH);
    if (dirfd < 0) return -1;
    /* the very file listed, its type and read-only bit afresh: a chmod
     * does not change the directory */
    struct stat hs;
    int r = target_entry_stat(&t, dirfd, &hs);
    if (r == 0 && (!S_ISREG(hs.st_mode) || !(hs.st_mode & S_IWUSR))) {
        errno = EACCES;
        r = -1;
    }
    if (r == 0 && plat_delete_hook) plat_delete_hook();
    if (r == 0) r = SYS(unlinkat)(dirfd, entry_host(*t.listing, *t.entry), 0);
    close_keep_errno(dirfd);
    int e = errno;
    listing_forget(*t.listing);
    errno = e;
    return r == 0 ? 0 : -1;
}

/* renameat2 without replacing; where the file system lacks it, a regular
 * file is linked under the new name and unlinked under the old one. */
int rename_noreplace(int from_dir, const char *from, int to_dir, const char *to, bool regular) {
    if (SYS(renameat2)(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if ((errno != EINVAL && errno != ENOSYS) || !regular) return -1;
    int saved = errno;
    if (SYS(linkat)(from_dir, from, to_dir, to, 0) != 0) {
        if (errno == EPERM || errno == ENOSYS) errno = saved;
        return -1;
    }
    if (SYS(unlinkat)(from_dir, from, 0) != 0) {
        int e = errno;
        SYS(unlinkat)(to_dir, to, 0);
        errno = e;
        return -1;
    }
    return 0;
}

/* The new name of a rename: same drive, a valid 8.3 name, not yet taken
 * by any DOS name of its directory. */
int resolve_new_name(const char *new_path, int old_drive, struct dos_target *t) {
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
    if (t->kind != TARGET_NAME || !t->last_fits || !dos_valid_name(t->last) ||
        dos_device_name(t->last)) {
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
    con_out_flush(); /* a reader that went away stops the run before it */
    struct dos_target from, to;
    if (!old_path || !new_path) {
        errno = EINVAL;
        return -1;
    }
    if (resolve_existing(old_path, &from) != 0) return -1;
    if (from.kind != TARGET_NAME || (from.entry->attrib & DOS_ATTR_SYSTEM)) {
        errno = EACCES;
        return -1;
    }
    if (resolve_new_name(new_path, from.drive, &to) != 0) return -1;
    bool regular = !(from.entry->attrib & DOS_ATTR_DIR);
    int from_dir = target_dir_open(&from, O_PATH);
    if (from_dir < 0) return -1;
    int to_dir = target_dir_open(&to, O_PATH);
    struct stat hs;
    int r = to_dir < 0 ? -1 : target_entry_stat(&from, from_dir, &hs);
    if (r == 0)
        r = rename_noreplace(from_dir, entry_host(*from.listing, *from.entry), to_dir, to.last,
                             regular);
    int e = errno;
    SYS(close)(from_dir);
    if (to_dir >= 0) SYS(close)(to_dir);
    listing_forget(*from.listing);
    listing_forget(*to.listing);
    errno = e;
    return r;
}

/* The platform's own errors first, then the system's. */
static const struct {
    int err;
    const char *text;
} OWN_ERRORS[] = {
    {DOS_ECHANGED, "Changed since it was listed"},
    {DOS_EOWNER, "Belongs to another user"},
    {DOS_ECOPIED, "Changed while it was copied"},
};

const char *dos_strerror(int err) {
    for (const auto &o : OWN_ERRORS)
        if (o.err == err) return o.text;
    return strerror(err);
}

void dos_perror(const char *prefix) {
    int e = errno;
    con_eprintf("%s: %s\n", prefix ? prefix : "", dos_strerror(e));
    errno = e;
}
