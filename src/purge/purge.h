/*
 * purge.h - the purge command (p).
 */
#ifndef UNTWINE_PURGE_H
#define UNTWINE_PURGE_H

#include <cstdint>

struct options_rec;

/* Counters are 64-bit: the old 16- and 32-bit widths wrap on real disks. */
extern int64_t files_matched, dirs_visited, files_deleted, bytes_freed;

int16_t run_purge(struct options_rec *opts);
int16_t purge_dir_callback(const char *path);
int16_t purge_file_callback(const char *name);
void purge_delete(const char *path);
void print_purge_totals(void);

#endif
