/*
 * posix_break.cpp - Ctrl-Break on a POSIX host.
 *
 * SIGINT (Ctrl-C), SIGTERM and SIGHUP only set a flag; the platform looks
 * at it in its own operations and calls the program's handler there, in
 * ordinary context, so the handler may print and clean up freely.
 */
#include "platform/platform.h"
#include "platform/posix_con_internal.h"

#include <csignal>

static volatile sig_atomic_t break_flag = 0;
static void (*break_handler)(void) = nullptr;
static int break_checking = 0;  /* off until the program turns it on */

static void on_signal(int sig) {
    (void)sig;
    break_flag = 1;
}

void brk_install(void (*handler)(void)) {
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction sa = {};

    break_handler = handler;
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  /* no SA_RESTART: a waiting read or sleep must wake */
    for (int sig : signals)
        sigaction(sig, &sa, nullptr);

    /* A vanished reader of standard output shows as EPIPE from write,
     * which the console turns into a break. */
    signal(SIGPIPE, SIG_IGN);
}

void brk_set_checking(int on) { break_checking = on ? 1 : 0; }

int brk_pending(void) { return break_flag != 0; }

void brk_record(void) { break_flag = 1; }

/* Hands a pending break to the handler.  Without a handler (before
 * brk_install) the break stays recorded for later. */
static void deliver(void) {
    if (!break_flag || !break_handler)
        return;
    break_flag = 0;
    con_out_flush();
    con_term_restore();
    break_handler();
}

void brk_poll(void) {
    if (break_checking)
        deliver();
}

void brk_poll_console(void) { deliver(); }
