/*
 * dispatch.cpp - the program's course: platform, start-up, command line,
 * then the chosen command; every way out goes through finish.
 */
#include "control/control.h"
#include "control/internal.h"
#include "dups/dups.h"
#include "platform/platform.h"
#include "purge/purge.h"

/* The commands, by their letters: the one list the command line checks
 * its letter against. */
static const struct {
    char letter;
    int (*run)(struct run_rec *run); /* nullptr: the long help */
} commands[] = {
    {'?', nullptr},
    {'p', run_purge},
    {'r', run_duplicates},
};

int command_known(char letter) {
    for (const auto &c : commands)
        if (c.letter == letter) return 1;
    return 0;
}

int untwine_main(int argc, char **argv) {
    answer_info_option(argc, argv);
    if (dos_init() != 0) dos_exit(1); /* it has printed its line */
    con_buffer_output();
    init_program();
    parse_command_line(argc, argv);
    for (const auto &c : commands) {
        if (c.letter != command_letter) continue;
        if (c.run == nullptr) finish(3);
        /* a job done past directories it could not read ends as a failed
         * one does: not everything was seen */
        int failed = c.run(&the_run) != 0;
        finish(failed ? 1 : the_run.unseen_dirs > 0 ? FINISH_UNSEEN : 0);
    }
    finish(2); /* parse_command_letter lets no other letter through */
}
