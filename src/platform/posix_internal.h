/*
 * posix_internal.h - what the POSIX files of the platform share.
 *
 * Private to src/platform (the unit tests of the platform may read the
 * counters).  A drive is a host root plus a current directory kept twice:
 * as the canonical DOS path the program sees and as the host path the
 * system calls use.  Directories are read into sorted listings of DOS names,
 * cached by the directory's identity and checked against its status as
 * listing_check says.
 */
#ifndef UNTWINE_POSIX_INTERNAL_H
#define UNTWINE_POSIX_INTERNAL_H

#include "platform/platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

/* ---- places: a directory as DOS and the host name it ------------------ */

/* A directory's identity on the host; ino 0 when it is not known.  Plain
 * data: the levels of a place are set as they are used, never zeroed. */
struct dir_id {
    dev_t dev;
    ino_t ino;
};

/* The levels of a place and the length its DOS path may reach: the
 * current directory (80 characters) and a path of 80 more, each of whose
 * names can stand for a 12-character DOS name, so that a path such as
 * "NAME\.." deep down resolves as it should before it is judged. */
enum {
    PLACE_LEVELS = DOS_PATH_MAX + 1,
    PLACE_DOS_SIZE = DOS_PATH_MAX + (DOS_PATH_MAX / 2) * (DOS_NAME_MAX + 1) + 1
};

struct place_level {
    uint32_t dos_end;    /* the lengths of dos and host at this depth */
    uint32_t host_end;
    struct dir_id id;    /* the directory's identity when it was found */
};

/*
 * dos is "" at the root, else "\A\B" in upper case; host is the host path.
 * levels[k] holds both lengths at depth k, so going up is a cut, never a
 * new look-up, and the identity that finds the listing of the directory at
 * depth k in the cache without a status read.  Fixed in size, so a
 * resolution allocates nothing for them.
 */
struct dos_place {
    int drive = -1;
    size_t levels_used = 0;   /* the depth + 1; 0: never rooted */
    size_t dos_len = 0;
    char dos[PLACE_DOS_SIZE]; /* dos_len bytes and a terminator once rooted */
    std::string host;
    struct place_level levels[PLACE_LEVELS];
};

struct dos_listing;
struct dos_entry;

void place_root(struct dos_place *p, int drive);
/* Goes down into the directory entry e of the listing l; -1 (nothing
 * changed) when the place has no room for it. */
int place_push(struct dos_place *p, const dos_listing &l, const dos_entry &e);
void place_cut(struct dos_place *p, size_t depth);
/* dst becomes src cut to depth, copying only what is kept. */
void place_prefix(struct dos_place *dst, const struct dos_place &src, size_t depth);
/* dst becomes a copy of src (of what it uses, not of all its room). */
void place_copy(struct dos_place *dst, const struct dos_place &src);
size_t place_depth(const struct dos_place *p);
/* The DOS path with "\" for the root. */
const char *place_dos(const struct dos_place *p);
std::string host_join(const std::string &dir, const char *name);

/* ---- drives (posix_drive.cpp) ----------------------------------------- */

struct dos_drive_state {
    int mapped = 0;
    std::string root;          /* realpath of the host root */
    struct dir_id root_id = {0, 0};  /* its identity when it was mapped */
    struct dos_place cwd;
};

extern struct dos_drive_state plat_drives[DOS_DRIVES];
extern int plat_cur_drive;

/* ---- names (posix_names.cpp) ------------------------------------------ */

int name_char_valid(unsigned char c);
/* ASCII upper case of src into dst (size bytes); -1 when it does not fit. */
int name_upper(const char *src, char *dst, size_t size);

enum { PATTERN_LEN = 11 };  /* 8 base + 3 extension positions */
/* A template as 11 positions ('?' for any, ' ' for the end of a field);
 * -1 when the template matches nothing (empty, or '\', '/', ':'). */
int pattern_compile(const char *tmpl, char pat[PATTERN_LEN + 1]);
int pattern_match(const char pat[PATTERN_LEN + 1], const char *name);

/* ---- listings and the cache (posix_listing.cpp) ----------------------- */

/* Small and fixed, so a large tree's listings stay within the cache's
 * budget: the host name lives in the listing's block.  Packed to four
 * bytes, which takes 36 bytes where natural alignment would take 40. */
#pragma pack(push, 4)
struct dos_entry {
    union {
        int64_t size;              /* a regular file's size; 0 for non-files */
        uint64_t ino;              /* a directory's inode, on the listing's device */
    };
    int64_t mtime;                 /* regular files only, else 0 */
    uint32_t host_off;             /* its host name, from the listing's start */
    char name[DOS_NAME_MAX + 1];   /* its DOS name, upper case */
    unsigned char attrib;
    /* 0 for a regular file whose size, time and read-only bit are not
     * read yet: a listing reads no file's status until a search asks */
    unsigned char status_read;
};
#pragma pack(pop)

/* One allocation: this header, the entries, then the host names, so the
 * places of the entries and names need no pointers of their own. */
struct dos_listing {
    dev_t dev;
    ino_t ino;
    struct timespec mtim, ctim;
    unsigned long long used;       /* the cache's tick of its last use */
    long long checked;             /* monotonic ns of its last status read */
    /* count: visible entries only (colliding DOS names removed), in
     * ascending byte order of their DOS names; "." and ".." are not in it.
     * After them the entries whose DOS names collided: invisible, but
     * their names are taken, so nothing is created or renamed onto them */
    uint32_t count;
    uint32_t colliding_count;
    uint32_t bytes;                /* what it costs the cache's budget */
    unsigned refs;                 /* holds: the cache, searches, targets */
    bool racy;                     /* read again at the next use */
};
static_assert(sizeof(dos_listing) % alignof(dos_entry) == 0, "entries follow the header");

/* The visible entries of l, then its colliding ones. */
inline const dos_entry *listing_entries(const dos_listing &l) {
    return (const dos_entry *)(&l + 1);
}
inline const dos_entry *listing_colliding(const dos_listing &l) {
    return listing_entries(l) + l.count;
}

/* The host name of an entry of l. */
inline const char *entry_host(const dos_listing &l, const dos_entry &e) {
    return (const char *)&l + e.host_off;
}

typedef dos_listing_ref listing_ptr;

/* The listing of a host directory, from the cache when the directory is
 * unchanged.  -1 with errno when it cannot be read. */
int listing_get(const std::string &host_dir, listing_ptr *out);
/* How much a use of a cached listing checks the directory's status. */
enum listing_check {
    CHECK_FRESH,     /* always */
    CHECK_RECENT,    /* unless it was read less than RECHECK_NS ago */
    CHECK_TRUSTED    /* never while it is cached: a directory a path only
                        passes through (the one it ends in is checked, and
                        a resolution that fails is done again, fresh) */
};
/* The listing of the directory at a place. */
int listing_at(const struct dos_place &p, enum listing_check check, listing_ptr *out);
/* The program changed the directory itself: read it afresh next time. */
void listing_drop(const std::string &host_dir);
/* The same for a listing in hand (one checked just now): no status read. */
void listing_forget(const dos_listing &l);
void listing_reset(void);
/* Reads the status of a file entry of l, whose host directory is
 * host_dir, into the entry.  -1 with errno when it cannot be read. */
int entry_read_status(const std::string &host_dir, const dos_listing &l, const dos_entry &e);
/* The entry with this DOS name (upper case), or nullptr. */
const dos_entry *listing_find(const dos_listing &l, const char *dos_name);
/* 1 when a new file of this DOS name (upper case) would not show under it:
 * the name is a DOS name there already, visible or not, or the upper-case
 * form of another host name. */
int listing_name_taken(const dos_listing &l, const char *dos_name);
/* 0 when the process can both read and enter the directory name (relative
 * to dirfd), else -1 with errno. */
int dir_access(int dirfd, const char *name);
/* The attribute byte of a host entry from its status and name. */
unsigned char attrib_of(int dirfd, const char *name, const struct stat *st);

/* Counters for the tests of the cache. */
extern unsigned long plat_listing_reads;

/* ---- resolution of DOS paths (posix_listing.cpp) ---------------------- */

enum target_kind {
    TARGET_NAME,   /* the path ends in a name, looked up in dir */
    TARGET_DIR     /* the path is a directory itself: root, ".", "..", "X\" */
};

struct dos_target {
    int drive = -1;
    enum target_kind kind = TARGET_DIR;
    struct dos_place dir;       /* the directory that holds the name, or the
                                   directory itself for TARGET_DIR */
    listing_ptr listing;        /* dir's listing, for TARGET_NAME */
    const dos_entry *entry = nullptr;     /* found entry, or nullptr */
    char last[DOS_NAME_MAX + 1] = "";     /* the name in upper case */
    int last_fits = 1;          /* 0: the name is longer than 12 characters */
};

/* 1 when the path without its drive is longer than DOS_PATH_MAX. */
int path_too_long(const char *path);
/* Drive and the rest of a DOS path; ENAMETOOLONG past DOS_PATH_MAX,
 * ENOENT for an empty path or a drive that is not mapped. */
int path_split(const char *path, int *drive, const char **rest);
/* Resolves all of a path but its last name; see dos_target.  The
 * directory that holds the name is checked as last says (CHECK_RECENT for
 * path_resolve), the ones on the way are trusted, except with CHECK_FRESH:
 * every directory, for all that changes or writes a file. */
int path_resolve(const char *path, struct dos_target *t);
int path_resolve_as(const char *path, enum listing_check last, struct dos_target *t);
/* Host path of the target (the entry, or the directory itself). */
std::string target_host(const struct dos_target *t);
/* The same into a string whose room is reused. */
void target_host_into(const struct dos_target *t, std::string *out);
/* Host path a new name in the target's directory would get. */
std::string target_new_host(const struct dos_target *t);

/* ---- files (posix_file.cpp) ------------------------------------------- */

/* Opens a resolved regular file, never a link, a device or a fifo;
 * flags O_RDONLY, O_WRONLY or O_RDWR.  -1 with errno. */
int open_regular(const std::string &host, int flags, struct stat *st);

/* Unit tests only: when set, dos_delete calls it right before it removes
 * the file, so that a test can let a break arrive while a deletion runs.
 * Nothing but code linked with the platform can set it (no variable of
 * the environment, no input), and the program never does. */
extern void (*plat_delete_hook)(void);

#endif
