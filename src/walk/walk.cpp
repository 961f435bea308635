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

#include <cerrno>
#include <cstring>
#include <string>

int is_dot_entry(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

static int walk_dir(const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
                    file_callback_fn file_cb);

/* "ERROR - Cannot access directory", where the walk cannot enter or come
 * back to a directory. */
static void print_error_cannot_access(const char *path) {
    con_printf("ERROR - Cannot access directory %s.\n", path);
}

/* A search that ended for another reason than finding no more (ENOENT):
 * the directory could not be read, which is not the same as empty.  The
 * path is reported as one that cannot be entered is; -1 then, else 0. */
static int search_ended(int found, const char *path) {
    if (found == 0 || errno == ENOENT) return 0;
    print_error_cannot_access(path);
    return -1;
}

/* The file pass: every entry of the current directory that matches the
 * template and mask goes to file_cb; its first non-zero result ends it.
 * Without a callback there is nothing to report, so nothing is read. */
static int file_pass(const char *path, const char *tmpl, int attrs, file_callback_fn file_cb) {
    struct dos_find f;

    if (file_cb == nullptr) return 0;
    /* the callbacks take names only: no file's status is read */
    int found;
    for (found = dos_find_first(tmpl, attrs | DOS_FIND_NAMES, &f); found == 0;
         found = dos_find_next(&f)) {
        int r = file_cb(f.name);
        if (r != 0) return r;
    }
    return search_ended(found, path);
}

static int walk_here(const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
                     file_callback_fn file_cb);

/* Walks the subdirectory that the search f of path found, and comes back
 * to path: down from the directory held open, and back to it, with no
 * path looked up again; by path where that cannot be.  Its path is built
 * whatever its length: a directory the host cannot reach fails at the
 * change of directory, like one that cannot be entered. */
static int walk_subdir(const char *path, const struct dos_find *f, const char *tmpl, int attrs,
                       dir_callback_fn dir_cb, file_callback_fn file_cb) {
    std::string sub;

    join_path(path, f->name, &sub);
    if (dos_chdir_found(f) != 0) {
        print_error_cannot_access(sub.c_str());
        return -1;
    }
    int r = walk_here(sub.c_str(), tmpl, attrs, dir_cb, file_cb);
    if (r != 0) return r;
    if (dos_chdir_back() != 0 && dos_chdir(path) != 0) {
        print_error_cannot_access(path);
        return -1;
    }
    return 0;
}

/* The walk of path, which is the current directory. */
static int walk_here(const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
                     file_callback_fn file_cb) {
    struct dos_find f;
    int r;

    if (dir_cb != nullptr && (r = dir_cb(path)) != 0) return r;
    if ((r = file_pass(path, tmpl, attrs, file_cb)) != 0) return r;

    /* The search keeps its own snapshot of the directory, so walking a
     * subdirectory (and coming back) does not disturb it. */
    int found;
    for (found = dos_find_first("*.*", DOS_ATTR_DIR | DOS_FIND_NAMES, &f); found == 0;
         found = dos_find_next(&f)) {
        if ((f.attrib & DOS_ATTR_DIR) == 0 || is_dot_entry(f.name)) continue;
        r = walk_subdir(path, &f, tmpl, attrs, dir_cb, file_cb);
        if (r != 0) return r;
    }
    return search_ended(found, path);
}

static int walk_dir(const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
                    file_callback_fn file_cb) {
    if (dos_chdir(path) != 0) {
        print_error_cannot_access(path);
        return -1;
    }
    return walk_here(path, tmpl, attrs, dir_cb, file_cb);
}

int walk_tree(int16_t drive, const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
              file_callback_fn file_cb) {
    int saved_drive = dos_get_drive();
    std::string saved;

    /* in full form, however deep: the way back must be the very directory */
    if (dos_get_cwd_string(&saved) != 0) return -1;
    const char *saved_dir = saved.c_str();
    if (drive != -1) {
        dos_set_drive(drive);
        if (dos_get_drive() != drive) {
            con_printf("ERROR: Cannot set disk as %c:\n", 'A' + drive);
            return -1;
        }
    }

    /* No path: the directory current at entry, without "L:". */
    const char *start = path != nullptr ? path : saved_dir + 2;
    int result = walk_dir(start, tmpl, attrs, dir_cb, file_cb);

    dos_set_drive(saved_drive);
    if (dos_chdir(saved_dir) != 0) result = -1;
    return result;
}
