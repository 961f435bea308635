/*
 * state.cpp - the program-wide state of control/: the options record, the
 * command letter, the start drive and directory, and the flags every
 * action tests.  Kept apart so a piece that only reads them links nothing
 * else.
 */
#include "control/control.h"

struct options_rec options;  /* given its defaults by init_program */
char command_letter;
/* -1 and an empty start_dir until start-up has read them, so the exit
 * can tell that there is nothing to go back to yet. */
int16_t start_drive = -1;
std::string start_dir;
uint16_t run_flags;
