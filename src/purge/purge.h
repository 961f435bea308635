/*
 * purge.h - the purge command (p).
 */
#ifndef UNTWINE_PURGE_H
#define UNTWINE_PURGE_H

#include <cstdint>

struct run_rec;

/* Counters are 64-bit: the old 16- and 32-bit widths wrap on real disks. */
extern int64_t files_matched, dirs_visited, files_deleted, bytes_freed;

/* Every counter and the dialogue's state start afresh: 0, or -1 after a
 * failure the walk reported. */
int run_purge(struct run_rec *run);
struct dos_listed;

/* Deletes one purged file as it was offered (or, in test mode, checks all
 * the deletion would and reports it, refused as the deletion would be),
 * counts it with the size it was offered with and logs it, with its host
 * path when its DOS path holds an alias (host, or empty): 0, also after a
 * deletion that failed or was refused (reported), or -1 when the user
 * ended the run at a failed log write. */
int purge_delete(uint16_t *flags, const struct dos_listed *file, int64_t size,
                 const char *host = "");
void print_purge_totals(void);

#endif
