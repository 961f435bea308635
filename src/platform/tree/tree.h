/*
 * tree/tree.h - the tree room: drives, places, listings and their cache.
 *
 * A drive is a host root, opened once and kept as a descriptor, plus a
 * current directory kept twice: as the canonical DOS path the program
 * sees and as the host path below the root.  That host path is only ever
 * opened beneath the root's descriptor, with no link followed, and what it
 * reaches is checked against the identity its listing showed.  Directories
 * are read into sorted listings of DOS names, cached by the directory's
 * identity and checked against its status as listing_check says; the
 * table of listed directories, searches and resolution of DOS paths rest
 * on them.
 */
#ifndef UNTWINE_PLATFORM_TREE_H
#define UNTWINE_PLATFORM_TREE_H

#include "platform/host/host.h"
#include "platform/names/names.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

/* ---- holds on listings ------------------------------------------------ */

struct dos_listing; /* a directory's entries, private to the platform */

/* A counted hold on a listing, private to the platform.  The count lives
 * in the listing itself, so a cached directory costs no second block. */
void plat_listing_hold(const struct dos_listing *l);
void plat_listing_release(const struct dos_listing *l);

class dos_listing_ref {
public:
    dos_listing_ref() = default;
    explicit dos_listing_ref(const dos_listing *l) : p_(l) {
        if (p_) plat_listing_hold(p_);
    }
    dos_listing_ref(const dos_listing_ref &o) : p_(o.p_) {
        if (p_) plat_listing_hold(p_);
    }
    dos_listing_ref(dos_listing_ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    dos_listing_ref &operator=(const dos_listing_ref &o) {
        if (this == &o) return *this;
        if (o.p_) plat_listing_hold(o.p_);
        reset();
        p_ = o.p_;
        return *this;
    }
    dos_listing_ref &operator=(dos_listing_ref &&o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~dos_listing_ref() { reset(); }
    void reset() {
        const dos_listing *p = p_;
        p_ = nullptr;
        if (p) plat_listing_release(p);
    }
    const dos_listing *get() const { return p_; }
    const dos_listing &operator*() const { return *p_; }
    const dos_listing *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    const dos_listing *p_ = nullptr;
};

/* ---- places: a directory as DOS and the host name it ------------------ */

/* A directory's identity on the host; ino 0 when it is not known.  Plain
 * data: the levels of a place are set as they are used, never zeroed. */
struct dir_id {
    dev_t dev;
    ino_t ino;
};

/*
 * Room for n elements of plain data: N of them inside the object, more on
 * the heap once a deep path needs them.  A place is made for every
 * resolution, so the common depth costs no allocation, and no depth the
 * host holds is refused.  A copy copies the room's contents.
 */
template <class T, size_t N> class grow_buf {
public:
    /* the inline room is plain data, set as it is used */
    // cppcheck-suppress uninitMemberVar
    grow_buf() = default;
    // cppcheck-suppress uninitMemberVar
    grow_buf(const grow_buf &o) { copy_from(o); }
    /* heap_ and cap_ are the room's own, set by reserve */
    // cppcheck-suppress operatorEqVarError
    grow_buf &operator=(const grow_buf &o) {
        if (this != &o) copy_from(o);
        return *this;
    }
    ~grow_buf() { free(heap_); }
    T *data() { return heap_ ? heap_ : inline_; }
    const T *data() const { return heap_ ? heap_ : inline_; }
    T &operator[](size_t i) { return data()[i]; }
    const T &operator[](size_t i) const { return data()[i]; }
    /* Room for n, keeping what is there; -1 with ENOMEM. */
    int reserve(size_t n) {
        if (n <= cap_) return 0;
        size_t cap = cap_ * 2 > n ? cap_ * 2 : n;
        T *p = (T *)SYS(malloc)(cap * sizeof(T));
        if (!p) {
            errno = ENOMEM;
            return -1;
        }
        memcpy(p, data(), cap_ * sizeof(T));
        free(heap_);
        heap_ = p;
        cap_ = cap;
        return 0;
    }

private:
    void copy_from(const grow_buf &o) {
        if (reserve(o.cap_) == 0) memcpy(data(), o.data(), o.cap_ * sizeof(T));
    }
    T inline_[N];
    T *heap_ = nullptr;
    size_t cap_ = N;
};

/* What a place holds without allocating: the depth and length of the
 * paths most trees have. */
enum { PLACE_LEVELS_INLINE = 32, PLACE_DOS_INLINE = 256 };

struct place_level {
    uint32_t dos_end; /* the lengths of dos and host at this depth */
    uint32_t host_end;
    struct dir_id id; /* the directory's identity when it was found */
};

/*
 * dos is "" at the root, else "\A\B" in upper case; host is the host path
 * below the drive's root ("" at the root, else "a/b"), never a path of its
 * own: it is opened beneath the root's descriptor (beneath_open).
 * levels[k] holds both lengths at depth k, so going up is a cut, never a
 * new look-up, and the identity that finds the listing of the directory at
 * depth k in the cache without a status read.  Both grow with the depth.
 */
struct dos_place {
    int drive = -1;
    size_t levels_used = 0; /* the depth + 1; 0: never rooted */
    size_t dos_len = 0;
    grow_buf<char, PLACE_DOS_INLINE> dos; /* dos_len bytes and a terminator once rooted */
    std::string host;
    grow_buf<struct place_level, PLACE_LEVELS_INLINE> levels;
};

struct dos_listing;
struct dos_entry;

void place_root(struct dos_place *p, int drive);
/* Goes down into the directory entry e of the listing l; -1 (nothing
 * changed) with ENOMEM when there is no room for it. */
int place_push(struct dos_place *p, const dos_listing &l, const dos_entry &e);
void place_cut(struct dos_place *p, size_t depth);
/* dst becomes src cut to depth, copying only what is kept. */
void place_prefix(struct dos_place *dst, const struct dos_place &src, size_t depth);
/* dst becomes a copy of src (of what it uses, not of all its room). */
void place_copy(struct dos_place *dst, const struct dos_place &src);
size_t place_depth(const struct dos_place *p);
/* The DOS path with "\" for the root. */
const char *place_dos(const struct dos_place *p);
/* A host path below a root and a name in it ("" is the root). */
std::string host_join(const std::string &dir, const char *name);
/* The same into out, whose room is used again. */
void host_join_into(std::string &out, const std::string &dir, const char *name);

/* ---- opening a place beneath its drive's root (place_open.cpp) -------- */

/* Opens the host path rel (below the drive's root; "" for the root
 * itself) from the root's descriptor, as open_beneath does. */
int beneath_open(int drive, const std::string &rel, int flags);
/* The directory of a place, opened beneath its root (O_DIRECTORY added),
 * its status in *st, and checked to be the directory the place knows: the
 * identity its parent's listing showed (a mount point shows the covered
 * directory's, so another device is the mounted one).  ENOENT when another
 * directory stands under its name. */
int place_open(const struct dos_place &p, int flags, struct stat *st);
/* The checks of place_open on fd, a directory just opened for p (closed
 * when they fail). */
int place_check_open(const struct dos_place &p, int fd, struct stat *st);
/* The identity a place knows its directory by, at its deepest level;
 * nullptr when it is unknown. */
const struct dir_id *place_id(const struct dos_place &p);
/* The identity check of place_check_open on a status read already. */
int place_check_status(const struct dos_place &p, const struct stat &st);
/* The same, checked to be the very directory a listing was read from. */
int place_open_as(const struct dos_place &p, const dos_listing &l, int flags);

/* ---- drives (drive.cpp) ----------------------------------------- */

struct dos_drive_state {
    int mapped = 0;
    std::string root;               /* realpath of the host root, for messages
                                  and finding the start drive only */
    int root_fd = -1;               /* the root, opened once (O_PATH) and kept:
                                  every host path is opened beneath it */
    struct dir_id root_id = {0, 0}; /* its identity when it was mapped */
    struct dos_place cwd;
};

extern struct dos_drive_state plat_drives[DOS_DRIVES];
extern int plat_cur_drive;

/* ---- listings (dirread.cpp) and the cache (cache.cpp) ----------------- */

/* Small and fixed, so a large tree's listings stay within the cache's
 * budget: 16 bytes.  The host name lives in the listing's block, and the
 * DOS name is not kept where it is the host name in upper case (most
 * names): only an alias follows its host name there.  Its first two
 * bytes are kept, so that a look-up mostly compares within the entries.
 * A file's size and time are read afresh whenever a search asks for them. */
#pragma pack(push, 2)
struct dos_entry {
    uint64_t ino;      /* its inode as the directory gave it: an
                                      action checks it is still the same */
    uint16_t head;     /* the DOS name's first 2 bytes, the first
                                      weighing most (name_head) */
    uint32_t host_off; /* its host name, from the listing's start */
    unsigned char attrib;
    unsigned char flags; /* ENTRY_ALIAS, ENTRY_STATUS_READ */
};
#pragma pack(pop)
enum {
    ENTRY_ALIAS = 1, /* the DOS name is an alias, after the host name */
    /* the read-only bit of a regular file is known: a listing reads no
     * file's status until a search asks */
    ENTRY_STATUS_READ = 2,
    /* a directory the process may not read or enter (so DOS_ATTR_SYSTEM),
     * not one of a pseudo file system's: a walk says it could not see it */
    ENTRY_DENIED = 4
};

/* One allocation: this header, the entries, then the host names, so the
 * places of the entries and names need no pointers of their own. */
struct dos_listing {
    dev_t dev;
    ino_t ino;
    int64_t mtime_ns, ctime_ns; /* the directory's times when it was read */
    long long checked;          /* monotonic ns of its last status read */
    uint32_t used;              /* the cache's tick of its last use */
    /* count: visible entries only (colliding DOS names removed), in
     * ascending byte order of their DOS names; "." and ".." are not in it.
     * After them the entries whose DOS names collided: invisible, but
     * their names are taken, so nothing is created or renamed onto them */
    uint32_t count;
    uint32_t colliding_count;
    uint32_t bytes;     /* what it costs the cache's budget */
    unsigned refs : 31; /* holds: the cache, searches, targets */
    unsigned racy : 1;  /* read again at the next use */
    uint32_t fd_slot;
    /* the directory it was read through, kept (dirfd.cpp) or held by the
     * walk, with the helpers' loans of it; nullptr for none */
    struct dir_handle *fd_handle;
};
static_assert(sizeof(dos_listing) % alignof(dos_entry) == 0, "entries follow the header");
/* one a directory: a large tree pays the header 100 000 times */
static_assert(sizeof(dos_listing) <= 72, "the header stays small");

/* The descriptor l was read through, while it is kept; else -1. */
inline int listing_fd(const dos_listing &l) { return l.fd_handle ? l.fd_handle->fd : -1; }

/* Whether st, read under e's name, is the entry e as its directory gave
 * it.  An entry keeps its inode alone: it lies on its directory's device,
 * but for a mount point, so the inode is held to st's own device. */
inline bool entry_shows(const dos_entry &e, const struct stat &st) {
    return same_entry(st, entry_id{(uint64_t)st.st_dev, e.ino});
}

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

/* The DOS name of an entry of l into out, zeros after it: its alias, or
 * its host name in upper case. */
void entry_name(const dos_listing &l, const dos_entry &e, char out[DOS_NAME_MAX + 1]);

/* How much a use of a cached listing checks the directory's status. */
enum listing_check {
    CHECK_FRESH,  /* always */
    CHECK_RECENT, /* unless it was read less than RECHECK_NS ago */
    CHECK_TRUSTED /* never while it is cached: a directory a path only
                        passes through (the one it ends in is checked, and
                        a resolution that fails is done again, fresh) */
};
/* The listing of the directory at a place. */
int listing_at(const struct dos_place &p, enum listing_check check, dos_listing_ref *out);
/* The listing of the place's directory, which the caller opened as fd and
 * checked (st its status, read at mono): the cached one while the status
 * shows no change, else read, what a helper read through fd ahead (held by
 * nobody; never the caller's after), or nullptr to read it now.  fd stays
 * the caller's. */
int listing_adopt(const struct dos_place &p, int fd, const struct stat &st, long long mono,
                  dos_listing *read, dos_listing_ref *out);
/* The listing of the directory open for reading as fd, whose status is
 * st: the cached one while the status shows no change, else one read now
 * for the caller alone. */
int listing_of_checked(int fd, const struct stat &st, dos_listing_ref *out);
/* true when some entry of l is a file. */
bool listing_has_files(const dos_listing &l);
/* How long a directory's status read shows it as well as a new read
 * would (cache.cpp). */
enum { RECHECK_NS = 2 * 1000 * 1000 };
/* true while l is the cache's listing of its directory: nothing the
 * program did has dropped it since. */
bool listing_current(const dos_listing &l);
/* The cached listing of the directory a place knows by id, unchecked (as
 * a path passing through takes it), or nullptr. */
const dos_listing *listing_cached(const struct dir_id &id);
/* The cache's generation now, and whether one taken before still holds:
 * then every look-up through the cache finds the directory it found when
 * that one was taken. */
uint32_t listing_generation(void);
bool listing_generation_holds(uint32_t generation);

/* What a search found last, in its snapshot: valid while the search is. */
struct found_entry {
    const dos_listing *listing;
    const dos_entry *entry;
    int drive;
    const std::string *host; /* the searched directory, below the root */
};
/* -1 (EINVAL) when the search found no entry of its listing last. */
int find_last_entry(const struct dos_find *f, struct found_entry *out);
/* The program changed the directory a listing was read from: read it
 * afresh next time. */
void listing_forget(const dos_listing &l);
/* The same by the directory's identity. */
void listing_drop_id(dev_t dev, ino_t ino);
/* Lets every cached listing go: a directory found renamed or swapped by
 * someone else makes what the cache knew of the tree untrustworthy. */
void listing_drop_all(void);
void listing_reset(void);
/* Reads the status of a file entry of l, whose directory is the host
 * path dir of the drive, into *st, and what it tells of the entry's
 * attributes into the entry.  -1 with errno when it cannot be read. */
int entry_read_status(int drive, const std::string &dir, const dos_listing &l, const dos_entry &e,
                      struct stat *st);
/* The entry with this DOS name (upper case), or nullptr. */
const dos_entry *listing_find(const dos_listing &l, const char *dos_name);
/* 1 when a new file of this DOS name (upper case) would not show under it:
 * the name is a DOS name there already, visible or not, or the upper-case
 * form of another host name. */
int listing_name_taken(const dos_listing &l, const char *dos_name);
/* 0 when the process can both read and enter the directory name (relative
 * to dirfd; "" for dirfd itself), else -1 with errno. */
int dir_access(int dirfd, const char *name);
/* 0 when the process reads and enters every directory whatever its mode. */
int dir_access_needed(void);
/* The attribute byte of a host entry from its status and name. */
unsigned char attrib_of(int dirfd, const char *name, const struct stat *st);

/* Reads the directory fd, just opened, whose status is st, into a new
 * listing (no holds yet).  mono: when the status was read. */
int read_listing(int fd, const struct stat &st, long long mono, dos_listing **out);
/* A time stamp in nanoseconds. */
inline int64_t stamp_ns(const struct timespec &t) {
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}
/* Monotonic nanoseconds: when a status was read. */
long long mono_ns(void);
/* Forget what was learnt of the process's rights (dos_init). */
void dirread_reset(void);
/* Forget the further aliases given in the run (dos_init). */
void alias_rounds_reset(void);

/* ---- descriptors of listed directories (dirfd.cpp) ------------- */

/* Keeps fd, the checked descriptor l was read through, with l (or closes
 * it, when l has one); the oldest kept one is closed past the budget. */
void dirfd_keep(const dos_listing &l, int fd);
/* The same for a descriptor in a handle, whose keeper the ring becomes. */
void dirfd_keep_handle(const dos_listing &l, struct dir_handle *h);
/* A part of the open files the process may have now: the limit divided
 * by divisor, at least 2 and at most cap. */
size_t open_files_part(unsigned divisor, size_t cap);
/* Grows the process's table of descriptors, by a duplicate of fd, to the
 * most the program may hold: called before a second thread starts. */
void dirfd_table_grow(int fd);
/* Closes l's descriptor (l is being freed). */
void dirfd_forget(const dos_listing &l);
/* Closes every kept descriptor (the process ran out); how many. */
int dirfd_shed(void);
/* Closes every kept descriptor; the budget is taken again (dos_init). */
void dirfd_reset(void);
/* A room whose jobs use kept descriptors registers, once, what to do
 * before one is let go of: the jobs queued in it given back (those
 * reading through it have loans of it, and need nothing). */
void dirfd_on_let_go(void (*listener)(struct dir_handle *h));
/* The most descriptors the helpers' directory jobs hold at once (their
 * window widened for a slow disk). */
enum { HELPER_DIR_FDS = 2048 };
/* What the budget leaves the helpers' jobs (0 when the run has none): an
 * eighth of what the process may open, at most HELPER_DIR_FDS. */
int dirfd_helper_reserve(void);

/* ---- steps the rooms above register (steps.cpp) ---------------------- */

/* A room that holds listings and descriptors along the current
 * directory's way registers, once, how to let them go: when a current
 * directory is set by path, and when the cache is reset (right after the
 * stop steps). */
void tree_on_let_go(void (*step)(void));
void tree_let_go(void);
/* A room that learns something of the host during a run registers, once,
 * how to forget it: dos_init runs these after the tree's own reset. */
void tree_on_reset(void (*step)(void));
void tree_reset_rooms(void);

/* ---- the table of listed directories (dirtab.cpp) -------------- */

/* The identity directory number was listed with, the cache's generation
 * then, and its drive: 0, or -1 (ENOENT) for none. */
int dirtab_id(int32_t number, struct dir_id *id, uint32_t *generation, int *drive);
/* Its host path below the root of drive; -1 (ENOENT) for none, or one of
 * another drive. */
int dirtab_host(int32_t number, int drive, std::string *out);
/* Opens it (flags O_RDONLY or O_PATH) from its drive's root, every
 * directory on the way opened by its host name without following a link
 * and checked to be the one listed, and the last one's status in *st:
 * DOS_ECHANGED when one is not. */
int dirtab_open_checked(int32_t number, int flags, struct stat *st, int *drive);
/* Gives back a descriptor dirtab_open_checked opened for number with
 * flags: kept for the next open of that directory, or closed. */
void dirtab_checked_done(int32_t number, int flags, int fd);
/* Reaches it as a path (O_PATH) from the nearest directory on its way
 * whose descriptor the cache keeps, or from the root, each step checked
 * as above.  *borrowed: the descriptor is the cache's own, not to be
 * closed. */
int dirtab_reach(int32_t number, int *drive, bool *borrowed);
/* Whether a directory of that identity is the one number was listed as. */
bool dirtab_matches(int32_t number, dev_t dev, ino_t ino);
/* Forgets every directory (a new command's table, or dos_init). */
void dirtab_reset(void);

/* ---- pseudo file systems (pseudo.cpp) --------------------------- */

/* Reads the mount table: where proc, sysfs, devtmpfs and their kind are
 * mounted (dos_init). */
void pseudo_load(void);
/* Marks the directory entries of l, just read from the place p, on which
 * such a file system is mounted as system entries. */
void pseudo_mark(const struct dos_place &p, dos_listing *l);

/* Counters for the tests of the cache, and its budget in bytes (tests
 * make it small to see listings let go and read again). */
extern std::atomic<unsigned long> plat_listing_reads; /* helpers read too */
extern size_t plat_cache_budget;

/* ---- resolution of DOS paths (resolve.cpp) ---------------------- */

enum target_kind {
    TARGET_NAME, /* the path ends in a name, looked up in dir */
    TARGET_DIR   /* the path is a directory itself: root, ".", "..", "X\" */
};

struct dos_target {
    int drive = -1;
    enum target_kind kind = TARGET_DIR;
    struct dos_place dir;             /* the directory that holds the name, or the
                                   directory itself for TARGET_DIR */
    dos_listing_ref listing;          /* dir's listing, for TARGET_NAME */
    const dos_entry *entry = nullptr; /* found entry, or nullptr */
    char last[DOS_NAME_MAX + 1] = ""; /* the name in upper case */
    int last_fits = 1;                /* 0: the name is longer than 12 characters */
};

/* Drive and the rest of a DOS path, of any length; ENOENT for an empty
 * path or a drive that is not mapped. */
int path_split(const char *path, int *drive, const char **rest);
/* Resolves all of a path but its last name; see dos_target.  The
 * directory that holds the name is checked as last says (CHECK_RECENT for
 * path_resolve), the ones on the way are trusted, except with CHECK_FRESH:
 * every directory, for all that changes or writes a file. */
int path_resolve(const char *path, struct dos_target *t);
int path_resolve_as(const char *path, enum listing_check last, struct dos_target *t);
/* The directory that holds the target's name, opened (flags as openat's)
 * beneath its root and checked to be the one its listing was read from. */
int target_dir_open(const struct dos_target *t, int flags);
/* The status of the target's entry in its open directory dirfd, checked
 * to be the entry the listing showed (its inode, a file still a file and
 * a directory still a directory): ENOENT when another stands there. */
int target_entry_stat(const struct dos_target *t, int dirfd, struct stat *st);

/* Whether the process holds the capability cap in its effective set
 * (dirread.cpp); false when the host will not say. */
bool host_has_capability(int cap);

/* ---- the run's own files, by identity (ownids.cpp) ------------------- */

/* 1 when the file of that identity is one of the run's own (a work file
 * or a log), else 0. */
int own_file_is(dev_t dev, ino_t ino);
/* 1 when some file is the run's own: a cheap test before own_file_is. */
int own_files_any(void);
/* The file st is the run's own from now on, or no longer. */
void own_note(const struct stat &st);
void own_drop(const struct stat &st);
/* Forgets them (dos_init). */
void own_known_reset(void);

#endif
