/*
 * control.h - start-up, command line, options and exit.
 */
#ifndef UNTWINE_CONTROL_H
#define UNTWINE_CONTROL_H

#include "ui/ui.h"

#include <cstdint>
#include <string>

/* The run's record (ui.h), handed to the command; the command letter
 * is control's alone. */
extern struct run_rec the_run;
extern char command_letter; /* 'r', 'p' or '?' */

/* Start-up and command line. */
void init_program(void);
void parse_command_line(int argc, char **argv);
int untwine_main(int argc, char **argv);
/* --help, -h or --version in the command's place: the answer on standard
 * output, then the end with status 0.  Returns for anything else. */
void answer_info_option(int argc, char **argv);

/* Exit. */
void on_break(void);
/* Standard output failed for good (see con_on_write_error): finish(1). */
[[noreturn]] void on_output_error(void);
/* The end with a closing text and exit status: 0 done, 1 failed, 2 a
 * usage error, 3 the long help (each its own text); FINISH_UNSEEN, the job
 * done past directories it could not read: the closing text of a job done,
 * and status 1. */
enum { FINISH_UNSEEN = 4 };
[[noreturn]] void finish(int status);

#endif
