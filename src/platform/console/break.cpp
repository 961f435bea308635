/*
 * break.cpp - Ctrl-Break on a POSIX host.
 *
 * SIGINT (Ctrl-C), SIGTERM, SIGHUP and SIGQUIT only set a flag; the
 * platform looks at it in its own operations and calls the program's
 * handler there, in ordinary context, so the handler may print and clean
 * up freely.  While an action runs (brk_hold .. brk_release) a break waits
 * for the action's report and log line, except at a question asked
 * meanwhile.
 */
#include "platform/host/host.h"
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <atomic>
#include <csignal>

static volatile sig_atomic_t break_flag = 0;
static void (*break_handler)(void) = nullptr;
static int break_checking = 0; /* off until the program turns it on */
static int break_held = 0;     /* brk_hold calls not yet released */

static const int break_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void brk_signal_set(sigset_t *set) {
    sigemptyset(set);
    for (int sig : break_signals) sigaddset(set, sig);
}

static std::atomic<unsigned> signals_seen{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in handlers");

void plat_signal_seen(void) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

unsigned plat_signal_count(void) { return signals_seen.load(std::memory_order_relaxed); }

static void on_signal(int sig) {
    (void)sig;
    plat_signal_seen();
    break_flag = 1;
}

/* Until the console puts its own there: a stop and continue only counted,
 * and the line on the screen marked, to be asked again. */
static void on_continue_seen(int sig) {
    (void)sig;
    plat_signal_seen();
    con_line_continued();
}

void brk_install(void (*handler)(void)) {
    struct sigaction sa = {};

    break_handler = handler;
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: a waiting read or sleep must wake */
    for (int sig : break_signals) sigaction(sig, &sa, nullptr);
    struct sigaction was;
    if (sigaction(SIGCONT, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) {
        sa.sa_handler = on_continue_seen;
        sa.sa_flags = SA_RESTART; /* no break: what it interrupted goes on */
        sigaction(SIGCONT, &sa, nullptr);
    }

    /* A vanished reader of standard output shows as EPIPE from write,
     * which the console turns into a break. */
    signal(SIGPIPE, SIG_IGN);
    /* A write past the file-size limit (ulimit -f) fails with EFBIG and is
     * reported as a full disk is, instead of killing the process with its
     * work files and a half temporary copy left behind. */
    signal(SIGXFSZ, SIG_IGN);
}

static step_table<void(void), 4> g_stop_steps;

void brk_on_stop(void (*step)(void)) { g_stop_steps.add(step); }

void brk_run_stop_steps(void) {
    for (int i = 0; i < g_stop_steps.count; ++i) g_stop_steps.steps[i]();
}

void brk_set_checking(int on) { break_checking = on ? 1 : 0; }

int brk_pending(void) { return break_flag != 0; }

void brk_record(void) { break_flag = 1; }

/* Hands a pending break to the handler.  Without a handler (before
 * brk_install) the break stays recorded for later.  A hold ends with it:
 * the handler starts the exit, and a further break during the exit starts
 * it again as it would anywhere else. */
static void deliver(void) {
    if (!break_flag || !break_handler) return;
    break_flag = 0;
    break_held = 0;
    brk_run_stop_steps(); /* the helpers first: nothing is read for the run any more */
    con_out_flush();
    con_term_restore();
    break_handler();
}

void brk_poll(void) {
    if (break_checking && !break_held) deliver();
}

void brk_poll_console(void) {
    if (!break_held) deliver();
}

void brk_poll_input(void) { deliver(); }

void brk_hold(void) {
    if (break_held == 0) {
        /* what came before the action shows first, a reader gone away
         * included, and a break that came before it runs the handler now,
         * so the action never starts after a break */
        con_out_flush();
        deliver();
    }
    break_held++;
}

void brk_release(void) {
    if (break_held > 0 && --break_held == 0) deliver();
}
