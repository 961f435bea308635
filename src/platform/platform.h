/*
 * platform.h - the DOS services the program is written against.
 *
 * Everything above this header thinks in drives (0 = A:), one current
 * directory per drive, 8.3 names in upper case, attribute masks, a keyboard
 * read key by key and Ctrl-Break.  The POSIX implementation behind it maps
 * drives to host directories (UNTWINE_DRIVE_<L>), host names to DOS names
 * and aliases, and never follows a symbolic link.
 *
 * Conventions: 0 for success and -1 for failure with errno set, so callers
 * can report in the perror form (dos_perror).  Paths are DOS paths: an
 * optional "L:", then components separated by '\', of any length and
 * depth the host holds.  DOS_PATH_MAX is the limit of a path the user
 * types (a target), for the callers to check.
 */
#ifndef UNTWINE_PLATFORM_H
#define UNTWINE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

/* ---- sizes ---------------------------------------------------------- */

enum {
    DOS_PATH_MAX = 80, /* a typed path without drive, terminator not counted */
    DOS_NAME_MAX = 12, /* 8.3 name, terminator not counted */
    /* a search template: as long as a host name may be (NAME_MAX) */
    DOS_TEMPLATE_MAX = 255,
    DOS_DRIVES = 26
};

/* ---- attributes ----------------------------------------------------- */

enum {
    DOS_ATTR_READONLY = 0x01,
    DOS_ATTR_HIDDEN = 0x02,
    DOS_ATTR_SYSTEM = 0x04,
    DOS_ATTR_DIR = 0x10,
    DOS_ATTR_ARCHIVE = 0x20,
    /* With the mask of a search: only names and types are wanted, so the
     * size, the time and the read-only bit of a file need not be read (a
     * file whose status no search has read yet comes with 0, 0 and the
     * bit clear).  Never an attribute of an entry. */
    DOS_FIND_NAMES = 0x100,
    /* With the mask of a search: the directories the process may not read
     * or enter come too, with DOS_ATTR_SYSTEM set, so that a walk can say
     * what it could not see (a pseudo file system's never comes).  Never
     * an attribute of an entry. */
    DOS_FIND_DENIED = 0x200
};

/* ---- start-up ------------------------------------------------------- */

/*
 * Reads the drive map and the per-drive current directories from the
 * environment and finds the start drive from the host working directory.
 * On failure prints one line on the error stream and returns -1 (the caller
 * ends with status 1).  May be called again (tests): all state is reset,
 * the listing cache included.
 */
int dos_init(void);

/* ---- drives and directories ----------------------------------------- */

int dos_get_drive(void);       /* current drive, 0 = A: */
void dos_set_drive(int drive); /* unmapped drive: nothing changes */
/* Why a drive is not there, one line on the error stream: the variable
 * that would map it.  Nothing for a mapped drive. */
void dos_explain_drive(int drive);

/* Current directory of the current drive, full form "C:\WORK", of any
 * length. */
int dos_get_cwd_string(std::string *out);

/* Change directory; "D:\X" changes drive D:'s directory only. */
int dos_chdir(const char *path);

/* 1 when the name exists (file or directory, hidden ones too), else 0. */
int dos_exists(const char *path);

/* ---- directory search ----------------------------------------------- */

/*
 * One directory search.  name and attrib describe the entry found last;
 * size and mtime are those of a regular file (0 for others).  The search
 * keeps its own snapshot of the directory, so files deleted or renamed
 * while it runs do not disturb it; the snapshot is released when the
 * record is destroyed or reused.
 */
/* What a search keeps between its calls, private to the platform. */
struct dos_find_state;
struct dos_find_state_free {
    void operator()(struct dos_find_state *s) const;
};

struct dos_find {
    char name[DOS_NAME_MAX + 1];
    unsigned char attrib;
    int64_t size;
    time_t mtime;
    std::unique_ptr<struct dos_find_state, dos_find_state_free> state;
};

/* Search the current directory of the current drive for entries matching
 * the DOS wildcard template and the attribute mask.  A template DOS could
 * hold matches an 8.3 entry by its DOS name; an entry with an alias, and
 * every entry for a longer template, is matched by its host name.  0 when
 * an entry was found, -1 when there is none (ENOENT) or the search
 * failed. */
int dos_find_first(const char *tmpl, int mask, struct dos_find *f);
int dos_find_next(struct dos_find *f);
/* Lets a search's snapshot go before its end, as the search's own end
 * does; f stays ready for another dos_find_first, which reuses its room
 * and, for the same template, the template compiled. */
void dos_find_end(struct dos_find *f);

/* The walk's way down and back.  dos_chdir_found enters the directory
 * that the search f (of the current directory) found last, opened from
 * the current directory's own descriptor, which is held while the walk is
 * below it; dos_chdir_back returns to the directory the last entry left,
 * through that held descriptor, with no path looked up again.  -1 with
 * errno when it cannot; dos_chdir_back then leaves the current directory
 * as it was, and the caller changes directory by path. */
int dos_chdir_found(const struct dos_find *f);
int dos_chdir_back(void);

/* 1 when name is a valid 8.3 name (either case), else 0. */
int dos_valid_name(const char *name);

/* ---- files ------------------------------------------------------------ */

/*
 * Open a file by DOS path.  mode: "rb" read, "wb" create or empty and
 * write, "w" the same for text (the host line end is '\n'), "r+b" update.
 * A file that is created gets its DOS name, in upper case, as host name.
 * Returns an open file (writes are buffered, as a stdio stream's) or
 * nullptr.
 */
struct dos_file; /* an open file, private to the platform */
struct dos_file *dos_open(const char *path, const char *mode);

/* Whole records: the number of records of size bytes moved. */
size_t dos_read(void *buf, size_t size, size_t count, struct dos_file *f);
size_t dos_write(const void *buf, size_t size, size_t count, struct dos_file *f);
int32_t dos_tell(struct dos_file *f);
int dos_seek(struct dos_file *f, int32_t pos); /* from the start of the file */
int dos_flush(struct dos_file *f);
/* Flushes f and puts what was written on the disk (fsync): 0 or -1. */
int dos_sync(struct dos_file *f);
int dos_close(struct dos_file *f);
/* 1 when a read or write of the file has failed, else 0 (as ferror). */
int dos_error(struct dos_file *f);
/* 1 when a read has reached the end of the file, else 0 (as feof). */
int dos_eof(struct dos_file *f);

struct dos_stat {
    int64_t size;
    time_t mtime;
    unsigned char attrib;
};
/* The function shares its name with the record, as the DOS run time has
 * it; GCC's -Wshadow would otherwise reject every file that includes this. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int dos_stat(const char *path, struct dos_stat *st);
#pragma GCC diagnostic pop

/* ---- what was shown is what is acted on -------------------------------- */

/*
 * The directories a command lists, numbered as it numbers them: number 0
 * starts a new table, and each number after it is the current directory
 * of the current drive when it is given (a directory's parent first, as a
 * walk goes).  The platform keeps for each its parent, its host name and
 * its identity.  A copy's status and every action on it reach its
 * directory from the nearest directory whose descriptor is kept, each step
 * opened without following a link and checked to be the one listed; an
 * action checks the whole chain from the drive's root, and acts in the
 * checked directory's descriptor only while the file is the one listed.
 * 0, or -1 (ENOMEM): that directory's copies are then refused.
 */
int dos_dir_listed(int32_t number);

/* What a copy was when it was shown: opaque to the program, which only
 * keeps it with the copy and hands it back. */
struct dos_file_id {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
};

/* A copy as it was listed: the number of its directory (dos_dir_listed),
 * its DOS path, and what it was when shown. */
struct dos_listed {
    int32_t dir;
    const char *path;
    struct dos_file_id id;
};

/* The errors of an action refused (errno; dos_strerror and dos_perror
 * know their texts): the copy, or a directory on its way, is not what was
 * listed; an update's two copies belong to different users; an update's
 * source changed while it was copied (the copy is dropped, the
 * destination untouched). */
enum { DOS_ECHANGED = 0x10000, DOS_EOWNER = 0x10001, DOS_ECOPIED = 0x10002 };

/* The status of the file path in directory dir, as dos_stat gives it, and
 * what it is now into *id, for the actions below to hold to.
 * DOS_ECHANGED when the directory is no longer the one listed. */
int dos_stat_listed(int32_t dir, const char *path, struct dos_stat *st, struct dos_file_id *id);
/* dos_delete, dos_rename and dos_copy for copies as they were shown: each
 * refused with DOS_ECHANGED, and nothing done, unless every directory from
 * the drive's root down is the one listed and the file is the listed
 * inode with the size and time shown.  The copy's new identity after an
 * update goes to *now; *src_failed is 1 when the source was what failed.
 * An update between copies of different owners is refused (DOS_EOWNER);
 * of different groups, the copy keeps no group permission. */
int dos_delete_listed(const struct dos_listed *f);
int dos_rename_listed(const struct dos_listed *f, const char *new_path);
int dos_copy_listed(const struct dos_listed *src, const struct dos_listed *dst,
                    struct dos_file_id *now, int *src_failed);
/* The same three for test mode: every check of the action, and what its
 * system call would refuse (a directory that may not be written, another
 * user's entry of a sticky directory, another file system, a file past
 * the size limit), with nothing changed, created, removed or synced: 0
 * when the action would be done, else -1 with the errno (and for the
 * copy *src_failed) the action itself would give. */
int dos_delete_listed_check(const struct dos_listed *f);
int dos_rename_listed_check(const struct dos_listed *f, const char *new_path);
int dos_copy_listed_check(const struct dos_listed *src, const struct dos_listed *dst,
                          int *src_failed);

/* ---- host names where aliases hide them -------------------------------- */

/* A host name or path as the screen and the log show it: control bytes
 * and bytes of no valid UTF-8 sequence as \xNN, a backslash doubled. */
void dos_escape_host(const char *s, std::string *out);
/* The same for text typed on the DOS side (a command line's argument),
 * whose backslashes are its own and stay single. */
void dos_escape_text(const char *s, std::string *out);
/* The host name (raw) that the DOS name stands for in directory dir. */
int dos_host_name_listed(int32_t dir, const char *dos_name, std::string *host);
/* The host path of a listed copy (the drive's host directory joined with
 * the host names), escaped, into *out: 1 when some part of its DOS path is
 * an alias, 0 when none is, -1 when it cannot be told.  dos_host_path:
 * the same for a path looked up. */
int dos_host_path_listed(int32_t dir, const char *path, std::string *out);
int dos_host_path(const char *path, std::string *out);

/* ---- hints ---------------------------------------------------------------- */

/*
 * What the program will ask for soon, told so that the platform may read
 * it ahead (on helper threads, where it has them).  A hint changes
 * nothing any call gives: what was read ahead is taken only while a read
 * then would give the same.  One call, its argument by its operation:
 *
 *   DOS_HINT_STATUS   const struct dos_listed *: the status of the copy
 *                     (its dir as dos_dir_listed numbered it, or -1, and
 *                     its path; no id) will be asked for
 *   DOS_HINT_COMPARE  const struct dos_hint_copies *: the copies of a
 *                     name that will be listed, whose bytes will be
 *                     compared (-c)
 *
 * 0 when the hint was taken, -1 when it was not (no helpers, no room, an
 * operation it does not know): either way the program goes on alike.
 */
enum dos_hint_op { DOS_HINT_STATUS, DOS_HINT_COMPARE };
struct dos_hint_copies {
    const struct dos_listed *copies;
    int32_t n;
};
int dos_hint(enum dos_hint_op op, const void *arg);

/* ---- copies compared (-c) ----------------------------------------------- */

/* Whether two listed copies, as they were shown, hold the same bytes: 1
 * when every byte was compared equal (or they are one file, or both are
 * empty), 0 when they differ (copies of different sizes are never read),
 * -1 when it cannot be told.  A comparison made ahead is taken only for
 * the very files shown; else it is made now, with a line of progress on
 * a terminal after a second, and a break ends it as any break does. */
int dos_same_contents(const struct dos_listed *a, const struct dos_listed *b);

/* Delete a regular file; EACCES for a read-only file or a non-file. */
int dos_delete(const char *path);

/* Rename, also into another directory of the same drive; never replaces
 * (EEXIST), EXDEV across drives, EINVAL for a new name that is not 8.3. */
int dos_rename(const char *old_path, const char *new_path);

/* Copy src over dst as "copy /Y" would: through a temporary file in dst's
 * directory renamed over it; dst keeps its permission bits and takes the
 * source's modification time.  Prints nothing; 0 or -1 with errno. */
int dos_copy(const char *src, const char *dst);

/* ---- the run's own files ---------------------------------------------- */

/* The identity of a file the run created or emptied, opaque to the program:
 * only the calls below read it.  Zero: none. */
struct dos_own_id {
    /* private */
    uint64_t dev = 0;
    uint64_t ino = 0;
};

enum {
    OWN_CREATE = 1,  /* create the file when the name is free */
    OWN_PRIVATE = 2, /* a file created gets mode 0600, else 0666 less umask */
    OWN_LOCK = 4     /* hold an exclusive lock on it to the exit, taken
                         before it is emptied; EWOULDBLOCK when another
                         process holds it (one held by this process is no
                         hindrance) */
};

/* Opens a file by DOS path for writing, emptied.  A free name is created
 * exclusively, never through a link; an existing file is reused only when
 * it is a regular file of the effective user with one link, else the call
 * fails with EEXIST and leaves it untouched (ENOENT without OWN_CREATE
 * when there is none).  *id (when given) receives its identity. */
struct dos_file *dos_create_own(const char *path, int flags, struct dos_own_id *id);

/* Opens for reading the file of that identity under the path; ESTALE when
 * another file stands there now (nothing of it is read). */
struct dos_file *dos_reopen_own(const char *path, const struct dos_own_id *id);

/* Deletes the file under the path when it is still the one of that
 * identity; ESTALE (nothing removed) when another file stands there. */
int dos_remove_own(const char *path, const struct dos_own_id *id);

/* dos_rename, for the file of that identity only (ESTALE otherwise). */
int dos_rename_own(const char *old_path, const char *new_path, const struct dos_own_id *id);

/* The perror form on the error stream: "prefix: <system text>\n". */
void dos_perror(const char *prefix);
/* The system's text for an errno value, as strerror gives it. */
const char *dos_strerror(int err);

/* ---- console ---------------------------------------------------------- */

enum { CON_EOF = -1 };

void con_putc(int c);         /* unbuffered (see below) */
void con_puts(const char *s); /* no line end added */
/* n bytes of s, as con_puts writes them: for a line built by its caller */
void con_write(const char *s, size_t n);
void con_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void con_eprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Only on a terminal whose TERM is set and is not "dumb". */
void con_clear_screen(void);
/* Columns of the screen: 0 when standard output is no terminal, 80 when
 * the terminal does not tell its size. */
int con_width(void);
/* Lines of the screen: 0 when standard output is no terminal or the
 * terminal does not tell its size. */
int con_height(void);
void con_cursor(int visible);
/* Called when standard output fails with anything but a vanished reader
 * (a full disk, an I/O error on a file), after a line on the error stream
 * names the error; nothing more is written to standard output.  It must
 * not return.  Without one such failures only drop the text. */
void con_on_write_error(void (*handler)(void));
/* From now on standard output, when it is no terminal, may be kept in a
 * buffer; it is written out before any input is awaited, before the error
 * stream, a sleep, a change to a file, a break and the exit, so the order
 * seen stays the same.  Whether it is a terminal is also decided now. */
void con_buffer_output(void);

/* One key code without echo: Enter 13, Backspace 8, cursor and function
 * keys 0 then the scan code; CON_EOF at the end of a non-terminal input. */
int con_getkey(void);

/* One whole key, for a key pause: as con_getkey, but a key of two codes
 * on a terminal is taken with both and gives 0, so nothing of it is left
 * for the next key read.  Off a terminal each byte is a key, as there. */
int con_getkey_whole(void);

/*
 * Typed answers from standard input (the same stream as the keys when it
 * is not a terminal).  White space, line ends included, is skipped.
 * con_read_word: the word up to the next white space; at end of input an
 * empty word.  Returns its length, or -1 (ENAMETOOLONG) when it does not
 * fit in size bytes: then the whole word has been consumed and buf is empty.
 * con_read_number: a decimal integer with optional sign; a word that is no
 * number gives 0 and stays in the input; one too large for 32 bits gives 0;
 * end of input gives 0.
 *
 * On a terminal an answer is the whole typed line: lines of white space
 * alone are passed over as above, and the line that holds the word is
 * used up with it, so nothing typed on it is read by a later question (a
 * number is the leading integer of the line's one word).  A line of more
 * than one word is refused: con_read_word gives -1 with E2BIG and buf
 * empty, con_read_number gives 0, and con_answer_refused says so.
 */
int con_read_word(char *buf, size_t size);
int32_t con_read_number(void);
/* 1 when the typed answer read last was refused as more than one word
 * (a line of two words on a terminal, or an answer holding a NUL byte,
 * which would cut it), else 0. */
int con_answer_refused(void);

void con_sleep_ms(unsigned ms);

/* ---- break ------------------------------------------------------------ */

/* SIGINT, SIGTERM, SIGHUP and SIGQUIT only record the break; the platform
 * notices it in its operations (all of them while checking is on, console
 * I/O only while off) and calls the handler, which must not return.
 * SIGXFSZ is ignored from then on: a write past the file-size limit fails
 * with EFBIG, as one on a full disk fails with ENOSPC. */
void brk_install(void (*handler)(void));
void brk_set_checking(int on);

/* Around one action (a delete, a rename, an update) with its report and
 * its log line: brk_hold first hands over a break that came before, then
 * holds back every break until the matching brk_release, which hands over
 * one that came meanwhile.  A question asked while held (a failed log
 * write asks one) still hands a break over at once.  Holds nest. */
void brk_hold(void);
void brk_release(void);

/* ---- time ------------------------------------------------------------- */

enum { DOS_TIME_TEXT = 26 }; /* 24 characters, '\n', terminator */

time_t dos_now(void);
/* "Mon Sep 05 14:03:09 1994\n" in local time (TZ). */
void dos_time_text(time_t t, char out[DOS_TIME_TEXT]);

/* ---- memory ----------------------------------------------------------- */

void *dos_alloc(size_t n);
void dos_free(void *p);

/* ---- process ---------------------------------------------------------- */

/* Restore the terminal and end the process with the status. */
[[noreturn]] void dos_exit(int status);

#endif
