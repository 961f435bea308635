/*
 * exit.cpp - the end of the process.
 */
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cstdlib>

/* exit(), not _exit(): streams still open, such as the log, are flushed
 * and closed on the way out. */
void dos_exit(int status) {
    brk_run_stop_steps();
    con_out_flush();
    con_term_restore();
    exit(status);
}
