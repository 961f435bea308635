/*
 * log.h - the action log (-l): UNTWINE0.LOG .. UNTWINE9.LOG.
 */
#ifndef UNTWINE_LOG_H
#define UNTWINE_LOG_H

#include <cstdint>
#include <cstdio>

enum { LOG_DELETE = 0, LOG_RENAME = 1 };
enum { LOG_NAME_MAX = 80, LOG_LINE_MAX = 130 };

extern struct dos_file *log_file;       /* nullptr while closed */
extern char log_name[LOG_NAME_MAX + 1]; /* bare name, e.g. UNTWINE0.LOG */

/* Opens the first free log in dir (the run's start directory, which it
 * enters) and has the exit close it: 0, or -1 after reporting why not. */
int open_log(const char *dir);
/* Appends the line of one action, and when host is given and not empty
 * (the host path or paths behind a path that holds an alias) one more
 * line with it.  A failed write is reported and the user asked whether to
 * end the run: 0 to go on (answered n: without the log, which is closed
 * and OPT_LOG taken out of *flags), -1 when the run is to end, which the
 * caller then does through its own way out. */
int log_action(uint16_t *flags, int kind, const char *name, const char *new_name,
               const char *host = nullptr);
void close_log(void); /* closes at most once */

#endif
