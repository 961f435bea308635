/*
 * posix_exit.cpp - the end of the process.
 */
#include "platform/platform.h"
#include "platform/posix_con_internal.h"

#include <cstdlib>

/* exit(), not _exit(): streams still open, such as the log, are flushed
 * and closed on the way out. */
void dos_exit(int status) {
    con_out_flush();
    con_term_restore();
    exit(status);
}
