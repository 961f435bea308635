/*
 * exit.cpp - the end of the process.
 */
#include "platform/ahead/ahead.h"
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cstdlib>

/* exit(), not _exit(): streams still open, such as the log, are flushed
 * and closed on the way out. */
void dos_exit(int status) {
    ahead_stop();
    con_out_flush();
    con_term_restore();
    exit(status);
}
