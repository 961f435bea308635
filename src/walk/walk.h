/*
 * walk.h - the directory tree walker and path joining.
 */
#ifndef UNTWINE_WALK_H
#define UNTWINE_WALK_H

#include <cstdint>
#include <string>

typedef int (*dir_callback_fn)(const char *path);
typedef int (*file_callback_fn)(const char *name);

/* Walks path (the current directory when nullptr) on drive (-1: the
 * current one) and all below it: 0, the first non-zero result of a
 * callback, or -1 when the walk could not go on (reported).  A directory
 * below path that vanished or cannot be entered or read gets one line in
 * the perror form and is left out; *unseen_dirs (when given) grows by the
 * number of them. */
int walk_tree(int16_t drive, const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
              file_callback_fn file_cb, int32_t *unseen_dirs);
int is_dot_entry(const char *name);

/* Puts dir, one backslash and name into out, whatever their length: the
 * path of a subdirectory or of a file in dir. */
void join_path(const char *dir, const char *name, std::string *out);

#endif
