/*
 * walk.h - the directory tree walker and path joining.
 */
#ifndef UNTWINE_WALK_H
#define UNTWINE_WALK_H

#include <cstdint>
#include <string>

typedef int (*dir_callback_fn)(const char *path);
typedef int (*file_callback_fn)(const char *name);

int walk_tree(int16_t drive, const char *path, const char *tmpl, int attrs, dir_callback_fn dir_cb,
              file_callback_fn file_cb);
int is_dot_entry(const char *name);

/* Puts dir, one backslash and name into out, whatever their length: the
 * path of a subdirectory or of a file in dir. */
void join_path(const char *dir, const char *name, std::string *out);

#endif
