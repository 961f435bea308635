/*
 * files/files.h - the files room: opening, deleting, renaming, copying and
 * comparing files, and the run's own files.
 *
 * Every action finds its file again from the drive's root and checks it
 * is the one listed before it acts, through the descriptor of the
 * directory it checked.
 */
#ifndef UNTWINE_PLATFORM_FILES_H
#define UNTWINE_PLATFORM_FILES_H

#include "platform/tree/tree.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

/* ---- files (file.cpp) ------------------------------------------- */

/* An open file: a stdio stream and, for one dos_open opened for writing,
 * the directory whose listing its close drops, since the file's size in
 * it is no longer true. */
struct dos_file {
    FILE *fp;
    bool drops_listing;
    struct dir_id dir;
};
/* A file of the descriptor fd, as fdopen with the stdio mode; nullptr
 * with errno, fd still open, when it cannot be made. */
struct dos_file *file_of_fd(int fd, const char *mode);

/* Opens the regular file name of the open directory dirfd, never a link,
 * a device or a fifo; flags O_RDONLY, O_WRONLY or O_RDWR.  -1 with errno. */
int open_regular(int dirfd, const char *name, int flags, struct stat *st);
/* renameat2 with RENAME_NOREPLACE between two directory descriptors;
 * where the file system lacks it, a regular file is linked under the new
 * name and unlinked under the old one. */
int rename_noreplace(int from_dir, const char *from, int to_dir, const char *to, bool regular);

/* ---- copies as they were listed (listed.cpp) -------------------- */

/* What a file is now, as a listed copy keeps it. */
void file_id_of(const struct stat &st, struct dos_file_id *id);
/* Whether two identities of a copy show one version of it: the same
 * entry, of the same size and modification time. */
inline bool same_version(const struct dos_file_id &a, const struct dos_file_id &b) {
    return same_entry(a, b) && a.size == b.size && a.mtime_ns == b.mtime_ns;
}
/* The last component of a DOS path in upper case: 0, or -1 (ENOENT). */
int path_last_upper(const char *path, char up[DOS_NAME_MAX + 1]);
/* The new name of a rename: same drive, a valid 8.3 name, not yet taken
 * by any DOS name of its directory (file.cpp). */
int resolve_new_name(const char *new_path, int old_drive, struct dos_target *t);

/* A listed copy found again: its directory open (and checked from the
 * drive's root), its status, and its host name in the directory.  The
 * directory is given back to the table when the copy is done with, kept
 * there for the next open of it. */
struct listed_file {
    owned_fd dirfd;
    int32_t dir = -1; /* its number in the directory table */
    int drive = -1;
    struct stat dir_st = {};
    struct stat st = {};
    std::string host;
    listed_file() = default;
    listed_file(const listed_file &) = delete;
    listed_file &operator=(const listed_file &) = delete;
    ~listed_file() { dirtab_checked_done(dir, O_RDONLY, dirfd.release()); }
};
/* Finds the listed copy f as listed_file says, and checks it: a regular
 * file, the listed inode with the size and time shown, not one of the
 * run's own files.  0, or -1 with errno (DOS_ECHANGED when anything is
 * not as listed; nothing is changed either way). */
int listed_open(const struct dos_listed *f, struct listed_file *out);
/* Puts the directory open as dirfd (for reading) on the disk: what the
 * program changed in it survives a power cut.  errno is kept. */
void sync_dir(int dirfd);
/* Checks the copy once more in the directory already open, just before
 * it is acted on. */
int listed_recheck(const struct dos_listed *f, const struct listed_file &lf);
/* What unlink or rename would refuse of a change to the open directory
 * dirfd (status dir_st), asked in their place by test mode: the entry of
 * the file st removed or replaced (nullptr: a new entry made).  0, or -1
 * with the errno the call would give. */
int entry_change_allowed(int dirfd, const struct stat &dir_st, const struct stat *st);
/* 1 while the run holds its start directory's lock. */
int own_lock_held(void);

/* The hidden name an update's temporary copy has while it is named:
 * the prefix and six lower-case hex digits. */
#define COPY_TEMP_PREFIX ".untwine-copy-"
enum { COPY_TEMP_DIGITS = 6 };
/* 1 when name has that form. */
int copy_temp_name_is(const char *name);
/* Removes from the directory open as dirfd the temporary copies a dead
 * run of this user left there, once per directory and run, and only while
 * the run holds its start directory's lock (strays.cpp). */
void strays_clear(int dirfd);
/* Forgets the directories cleared (dos_init). */
void strays_reset(void);
/* Forgets what the copies learnt of the host (dos_init). */
void copy_reset(void);

/* The hints' readers (hint.cpp hands them the hints): the status of the
 * file at path (in the listed directory dir, or -1) read ahead, as
 * dos_stat would find it; the copies of a name compared ahead.  0 when
 * taken, -1 when not (no helpers, no room). */
int stat_ahead(const char *path, int32_t dir);
int compare_ahead(const struct dos_listed *copies, int32_t n);

/* Unit tests only: when set, dos_delete calls it right before it removes
 * the file, so that a test can let a break arrive while a deletion runs.
 * Nothing but code linked with the platform can set it (no variable of
 * the environment, no input), and the program never does. */
extern void (*plat_delete_hook)(void);

#endif
