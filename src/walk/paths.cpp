/*
 * paths.cpp - building directory and file paths.  They grow as needed:
 * a tree may be as deep as the host holds, and only the host refuses a
 * path, when it is used.
 */
#include "walk/walk.h"

#include <cstring>

/*
 * dir, at most one backslash, name.  A directory that already ends in a
 * backslash (the root, or a target typed as "\GAMES\") gets no second one.
 * An empty dir cannot come from the walker; it is taken as the root, so
 * the result is still a path that begins with a backslash.
 * out is assigned, not appended to, so a caller's string keeps its room
 * from one directory or copy to the next.
 */
void join_path(const char *dir, const char *name, std::string *out) {
    size_t len = strlen(dir);
    bool sep = len == 0 || dir[len - 1] != '\\';

    out->assign(dir, len);
    if (sep) out->push_back('\\');
    out->append(name);
}
