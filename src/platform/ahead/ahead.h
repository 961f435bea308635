/*
 * ahead/ahead.h - the read-ahead room: the helper threads and the walk
 * they read ahead of.
 *
 * The walk goes down into the directories its searches find, holding the
 * way open; the helpers read ahead the directories it enters next and the
 * statuses of the copies shown next.  Both rest on the tree's listings.
 */
#ifndef UNTWINE_PLATFORM_AHEAD_H
#define UNTWINE_PLATFORM_AHEAD_H

#include "platform/tree/tree.h"

#include <string>
#include <sys/stat.h>

enum ahead_kind { AHEAD_DIR, AHEAD_STATUS };
struct dos_target;
/* The threads of the run, the main one included (UNTWINE_THREADS). */
int ahead_threads(void);
/* true on a helper thread. */
bool ahead_on_helper(void);
/* Jobs that may be asked for now: for directories the whole window,
 * whose jobs farther on in the walk are given up for nearer ones; 0
 * without helpers. */
int ahead_room(enum ahead_kind kind);
/* Appends to order, a place in the walk, its entry number k below it. */
void ahead_order_append(std::string &order, uint32_t k);
/* Reads ahead the directory name in parent (the job has a loan of it),
 * at the place order in the walk; the helpers go on down from it.  -1
 * when the window is full of jobs nearer in the walk, 0 else (also when
 * there are no helpers). */
int ahead_dir(struct dir_handle *parent, const std::string &order, const char *name);
struct ahead_dir_result {
    /* the directory, opened from the parent's descriptor; the caller is
     * its keeper, and calls ahead_let_go before it lets it go */
    struct dir_handle *own;
    struct stat st; /* its status, read at mono */
    long long mono;
    dos_listing *read; /* its listing, read through fd, held by nobody */
    uint32_t down;     /* its entries before this one were read ahead from it */
};
/* What was read ahead for the directory name in dirfd, now the caller's:
 * 0, or -1 when nothing was (what was, is given back). */
int ahead_take_dir(struct dir_handle *parent, const char *name, struct ahead_dir_result *out);
/* Reads ahead the status of the file that path resolved to as t, in the
 * directory host_dir (below the root) when its descriptor is not kept. */
int ahead_status(const char *path, int root_fd, const struct dos_target &t,
                 const std::string &host_dir);
/* The status read ahead for path, and the attributes it tells: 0, or -1
 * when none is there and fresh. */
int ahead_take_status(const char *path, struct stat *st, unsigned char *attrib);
/* Wakes a helper for the jobs queued, fewer than a batch. */
void ahead_kick(void);
/* The keeper of h is about to let it go: the jobs queued in it, and the
 * directories read below it, are given back.  Nothing waits: a job
 * reading through it has a loan of it, and the last loan closes it. */
void ahead_let_go(struct dir_handle *h);
/* Stops the helpers and gives back whatever they read. */
void ahead_stop(void);
/* Closes the directories the walk holds on its way (walkdir.cpp). */
void walk_held_reset(void);
/* true for an entry the walk goes down into: a directory, neither hidden
 * nor system. */
bool walk_enters(const dos_entry &e);

#endif
