/*
 * ui.h - what every subsystem above the platform shares: the console
 * dialogue every question is made of, the record of the run that the
 * commands are handed, and the clean-up steps the exit runs.
 */
#ifndef UNTWINE_UI_H
#define UNTWINE_UI_H

#include <cstdint>
#include <string>

/* ---- console dialogue -------------------------------------------------- */

void type_text(const char *text, uint16_t pause_ms);
char ask_key(const char *allowed);
void press_any_key(void);
int confirm_sure(void);

/* After a failed open of a work file or log: the line that tells why,
 * on the error stream, when errno shows the file was refused as not the
 * run's own (another's, linked, replaced, or locked by another run);
 * nothing for any other failure. */
void report_refusal(const char *name);

#endif
