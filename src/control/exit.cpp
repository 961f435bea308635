/*
 * exit.cpp - the one way out: the text for the status, the clean-up, the
 * way back to the start drive and directory; and the user-break handler.
 */
#include "control/control.h"
#include "control/internal.h"
#include "platform/platform.h"

/* Typed in three parts with a key pause; on a terminal too low for a
 * part, with a pause after each screenful as well. */
static void show_long_help(void) {
    struct text_pager pager;
    pager_start(&pager);
    type_paged(&pager, long_texts[TEXT_HELP_1], 1);
    type_paged(&pager, long_texts[TEXT_HELP_2], 1);
    pager_pause(&pager);
    type_paged(&pager, long_texts[TEXT_HELP_3], 1);
}

/* Each way of ending: its text (-1: the long help) and exit status. */
static const struct {
    int text;
    int exit_status;
} endings[] = {
    {TEXT_CLOSING, 0}, {TEXT_ERROR_NOTE, 1}, {TEXT_USAGE, 2}, {-1, 3}, {TEXT_CLOSING, 1},
};
static_assert(sizeof endings / sizeof endings[0] == FINISH_UNSEEN + 1, "one ending per status");

/* The text of the ending; its exit status. */
static int show_status_text(int status) {
    if (status < 0 || status > FINISH_UNSEEN) return status;
    if (endings[status].text < 0)
        show_long_help();
    else
        type_text(long_texts[endings[status].text], 1);
    return endings[status].exit_status;
}

/*
 * Every step is attempted whatever the others gave, and each copes with
 * what was never opened or is closed already, since finish can be reached
 * from any stage of the run.  A break noticed inside finish enters
 * on_break, which starts the exit again from the top and never comes back
 * here; as every step can be repeated, the second run does all that is
 * left.  The status then becomes 0, as for any break.
 */
void finish(int status) {
    int exit_status = show_status_text(status);
    run_finish_steps(); /* the log's, then the duplicates command's */
    con_cursor(1);
    /* A break during start-up, before the start drive and directory were
     * read, has changed neither: there is nothing to go back to. */
    if (the_run.start_drive >= 0 && !the_run.start_dir.empty()) {
        dos_set_drive(the_run.start_drive);
        dos_chdir(the_run.start_dir.c_str());
    }
    dos_exit(exit_status);
}

/* The platform has named the error on the error stream. */
void on_output_error(void) { finish(1); }

/*
 * With checking off, a further break is noticed only in console output
 * and input; each one restarts the exit once more (break message and
 * closing text again, after a clear screen on a terminal).  That cannot
 * loop by itself: the platform hands over a break only once per signal,
 * and output to a vanished reader is dropped, not retried.
 */
void on_break(void) {
    brk_set_checking(0);
    con_clear_screen();
    con_puts(" Well, that was an abrupt landing ...\n");
    finish(0);
}
