/*
 * state.cpp - the program-wide state of control/: the run's record and
 * the command letter.  Kept apart so a piece that only reads them links
 * nothing else.
 */
#include "control/control.h"

/* The options get their defaults from init_program.  start_drive is -1
 * and start_dir empty until start-up has read them, so the exit can tell
 * that there is nothing to go back to yet. */
struct run_rec the_run = {.options = {}, .start_drive = -1, .start_dir = {}, .unseen_dirs = 0};
char command_letter;
