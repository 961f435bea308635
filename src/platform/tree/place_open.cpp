/*
 * place_open.cpp - a place's directory, opened beneath its drive's root
 * and checked to be the directory the place knows.
 */
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/tree/tree.h"

#include <cerrno>
#include <fcntl.h>

int beneath_open(int drive, const std::string &rel, int flags) {
    if (drive < 0 || drive >= DOS_DRIVES || plat_drives[drive].root_fd < 0) {
        errno = ENOENT;
        return -1;
    }
    return open_beneath(plat_drives[drive].root_fd, rel, flags);
}

const struct dir_id *place_id(const struct dos_place &p) {
    if (p.levels_used == 0) return nullptr;
    const struct dir_id *id = &p.levels[p.levels_used - 1].id;
    return id->ino ? id : nullptr;
}

int place_check_open(const struct dos_place &p, int fd, struct stat *st) {
    if (fd < 0) {
        if (errno == ELOOP) errno = ENOTDIR; /* a link where a directory was */
        return -1;
    }
    owned_fd owned(fd);
    /* place_check_status fails with ENOENT */
    if (SYS(fstat)(fd, st) != 0 || place_check_status(p, *st) != 0) return -1;
    return owned.release();
}

int place_check_status(const struct dos_place &p, const struct stat &st) {
    const struct dir_id *id = place_id(p);
    /* another directory of the same device under the name: not the one
     * shown (a mount point shows the covered directory's inode, and the
     * mounted root lies on another device) */
    if (id && st.st_dev == id->dev && !same_entry(st, *id)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int place_open(const struct dos_place &p, int flags, struct stat *st) {
    return place_check_open(p, beneath_open(p.drive, p.host, flags | O_DIRECTORY), st);
}

int place_open_as(const struct dos_place &p, const dos_listing &l, int flags) {
    struct stat st;
    owned_fd fd(place_open(p, flags, &st));
    if (!fd.ok()) return -1;
    if (!same_entry(st, l)) {
        errno = ENOENT;
        return -1;
    }
    return fd.release();
}
