/*
 * paths.cpp - building directory and file paths of at most WALK_PATH_MAX
 * characters.
 */
#include "walk/walk.h"

#include <cerrno>
#include <cstring>

/*
 * dir, at most one backslash, name.  A directory that already ends in a
 * backslash (the root, or a target typed as "\GAMES\") gets no second one.
 * An empty dir cannot come from the walker; it is taken as the root, so
 * the result is still a path that begins with a backslash.
 * A result that would not fit is never cut: out is emptied and the
 * caller gets -1 with ENAMETOOLONG, to report like any other failure.
 */
static int put_path(const char *dir, const char *name, char *out)
{
    size_t len = strlen(dir);
    size_t sep = (len > 0 && dir[len - 1] == '\\') ? 0 : 1;
    size_t name_len = strlen(name);

    /* measured, then copied: this runs for every directory walked and
     * every copy listed, where a formatted print costs more than the rest */
    if (len + sep + name_len > WALK_PATH_MAX) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, dir, len);
    if (sep)
        out[len] = '\\';
    memcpy(out + len + sep, name, name_len + 1);
    return 0;
}

int make_subdir_path(const char *dir, const char *name, char *out)
{
    return put_path(dir, name, out);
}

int join_path(const char *dir, const char *name, char *out)
{
    return put_path(dir, name, out);
}
