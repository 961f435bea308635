/*
 * walk.cpp - the depth-first walk of a directory tree with a directory
 * callback and a file callback.
 *
 * The walk runs in the current directory of the current drive, so each
 * level enters its directory, reports it, reports its matching files, then
 * walks its subdirectories.  The caller's drive and directory are put back
 * at the end, whatever the result.
 */
#include "walk/walk.h"

#include "platform/platform.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

int is_dot_entry(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

/* What walk_here gives when its directory, below the target, could not be
 * read and was left: never a callback's result, which is positive. */
enum { WALK_LEFT = -2 };
/* What walk_subdir gives when it could not come back to its directory,
 * which vanished meanwhile (said as unseen): the current directory is
 * not where the walk above expects it, and the level above goes back to
 * its own directory by path. */
enum { WALK_LOST = -3 };

/* What one depth of the walk keeps from each of its directories to the
 * next: its two searches, whose room and compiled template are reused
 * rather than made again for every directory, and the room of the path
 * of the subdirectory walked below it. */
struct walk_level {
    struct dos_find files, dirs;
    std::string sub;
};

/* One walk's template, callbacks and what it could not see, and its
 * levels (a deque: a level's address holds while deeper ones are added). */
struct walk_ctx {
    const char *tmpl;
    int attrs;
    dir_callback_fn dir_cb;
    file_callback_fn file_cb;
    int32_t unseen;
    std::deque<struct walk_level> levels;
};

static struct walk_level &level_at(struct walk_ctx *w, size_t depth) {
    while (w->levels.size() <= depth) w->levels.emplace_back();
    return w->levels[depth];
}

/* "ERROR - Cannot access directory", where the walk cannot enter or come
 * back to the directory it was asked for, or to one it must return to. */
static void print_error_cannot_access(const char *path) {
    con_printf("ERROR - Cannot access directory %s.\n", path);
}

/* A directory below the target that vanished, or cannot be entered or
 * read: one line in the perror form, and the walk goes on without it. */
static void unseen(struct walk_ctx *w, const char *path) {
    dos_perror(path);
    ++w->unseen;
}

/* A search that ended for another reason than finding no more (ENOENT):
 * the directory could not be read, which is not the same as empty.  The
 * target is reported as one that cannot be entered is, and ends the walk
 * (-1); a directory below it is left unseen (WALK_LEFT).  0 when it
 * simply ended. */
static int search_ended(struct walk_ctx *w, int found, const char *path, bool top) {
    if (found == 0 || errno == ENOENT) return 0;
    if (top) {
        print_error_cannot_access(path);
        return -1;
    }
    unseen(w, path);
    return WALK_LEFT;
}

/* The file pass: every entry of the current directory that matches the
 * template and mask goes to file_cb; its first non-zero result ends it.
 * Without a callback there is nothing to report, so nothing is read. */
static int file_pass(struct walk_ctx *w, const char *path, bool top, struct dos_find *f) {
    if (w->file_cb == nullptr) return 0;
    /* the callbacks take names only: no file's status is read */
    int found;
    for (found = dos_find_first(w->tmpl, w->attrs | DOS_FIND_NAMES, f); found == 0;
         found = dos_find_next(f)) {
        int r = w->file_cb(f->name);
        if (r != 0) return r;
    }
    return search_ended(w, found, path, top);
}

static int walk_here(struct walk_ctx *w, const char *path, bool top, size_t depth);

/* Walks the subdirectory that the search f of path found, and comes back
 * to path: down from the directory held open, and back to it, with no
 * path looked up again; by path where that cannot be.  Its path is built
 * whatever its length: a directory the host cannot reach fails at the
 * change of directory, like one that cannot be entered, and is left
 * unseen.  One the walk cannot come back from ends it when it is the
 * target, and is said as unseen (WALK_LOST) when it is below it. */
static int walk_subdir(struct walk_ctx *w, const char *path, const struct dos_find *f, bool top,
                       size_t depth) {
    std::string &sub = level_at(w, depth).sub;

    join_path(path, f->name, &sub);
    if (f->attrib & DOS_ATTR_SYSTEM) {
        errno = EACCES; /* listed, but the process may not read or enter it */
        unseen(w, sub.c_str());
        return 0;
    }
    if (dos_chdir_found(f) != 0) {
        unseen(w, sub.c_str());
        return 0;
    }
    int r = walk_here(w, sub.c_str(), false, depth + 1);
    if (r != 0 && r != WALK_LEFT && r != WALK_LOST) return r;
    /* lost below: the held directories no longer match, so by path */
    if ((r == WALK_LOST || dos_chdir_back() != 0) && dos_chdir(path) != 0) {
        if (top) {
            print_error_cannot_access(path);
            return -1;
        }
        unseen(w, path); /* gone while the walk was below it */
        return WALK_LOST;
    }
    return 0;
}

/* The walk of path, which is the current directory: 0, the first non-zero
 * result of a callback, -1 when the walk ends, WALK_LEFT when path (below
 * the target) could not be read and was left, or WALK_LOST from a
 * directory below it that the walk could not come back from. */
static int walk_contents(struct walk_ctx *w, const char *path, bool top, size_t depth) {
    struct dos_find &f = level_at(w, depth).dirs;
    int r;

    if (w->dir_cb != nullptr && (r = w->dir_cb(path)) != 0) return r;
    if ((r = file_pass(w, path, top, &level_at(w, depth).files)) != 0) return r;

    /* The search keeps its own snapshot of the directory, so walking a
     * subdirectory (and coming back) does not disturb it.  Those the
     * process may not enter come too, to be said so. */
    int found;
    for (found = dos_find_first("*.*", DOS_ATTR_DIR | DOS_FIND_NAMES | DOS_FIND_DENIED, &f);
         found == 0; found = dos_find_next(&f)) {
        if ((f.attrib & DOS_ATTR_DIR) == 0 || is_dot_entry(f.name)) continue;
        r = walk_subdir(w, path, &f, top, depth);
        if (r != 0) return r;
    }
    return search_ended(w, found, path, top);
}

/* walk_contents, whose searches then let their snapshots go, as searches of
 * its own would at its end, whatever ended it. */
static int walk_here(struct walk_ctx *w, const char *path, bool top, size_t depth) {
    int r = walk_contents(w, path, top, depth);
    struct walk_level &at = level_at(w, depth);
    dos_find_end(&at.files);
    dos_find_end(&at.dirs);
    return r;
}

static int walk_dir(struct walk_ctx *w, const char *path) {
    if (dos_chdir(path) != 0) {
        print_error_cannot_access(path);
        return -1;
    }
    int r = walk_here(w, path, true, 0);
    assert(r != WALK_LEFT && r != WALK_LOST); /* the target's own failures end the walk */
    return r;
}

int walk_tree(int16_t drive, const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
              file_callback_fn file_cb, int32_t *unseen_dirs) {
    int saved_drive = dos_get_drive();
    std::string saved;

    /* in full form, however deep: the way back must be the very directory */
    if (dos_get_cwd_string(&saved) != 0) return -1;
    const char *saved_dir = saved.c_str();
    if (drive != -1) {
        dos_set_drive(drive);
        if (dos_get_drive() != drive) {
            con_printf("ERROR: Cannot set disk as %c:\n", 'A' + drive);
            dos_explain_drive(drive);
            return -1;
        }
    }

    /* No path: the directory current at entry, without "L:". */
    const char *start = path != nullptr ? path : saved_dir + 2;
    struct walk_ctx w = {tmpl, attrs, dir_cb, file_cb, 0, {}};
    int result = walk_dir(&w, start);
    if (unseen_dirs) *unseen_dirs += w.unseen;

    dos_set_drive(saved_drive);
    if (dos_chdir(saved_dir) != 0) result = -1;
    return result;
}
