/*
 * walk.h - the directory tree walker and path joining.
 */
#ifndef UNTWINE_WALK_H
#define UNTWINE_WALK_H

#include <cstdint>

enum { WALK_PATH_MAX = 80 };

typedef int16_t (*dir_callback_fn)(const char *path);
typedef int16_t (*file_callback_fn)(const char *name);

int16_t walk_tree(int16_t drive, const char *path, const char *tmpl,
                  int attrs, dir_callback_fn dir_cb, file_callback_fn file_cb);
int16_t walk_dir(const char *path, const char *tmpl, int attrs,
                 dir_callback_fn dir_cb, file_callback_fn file_cb);
int is_dot_entry(const char *name);

/* Both write at most WALK_PATH_MAX characters and a terminator into out
 * and return 0, or -1 (ENAMETOOLONG) with out empty when the result would
 * be longer. */
int make_subdir_path(const char *dir, const char *name, char *out);
int join_path(const char *dir, const char *name, char *out);

#endif
