/*
 * console/console.h - the console room: output, keys, the break, time,
 * memory and the exit.
 *
 * What its files share among themselves and offer the rooms above: every
 * room polls the break and reports on the console, so this room sits
 * right above the host.  Nothing above platform/ sees it.
 */
#ifndef UNTWINE_PLATFORM_CONSOLE_H
#define UNTWINE_PLATFORM_CONSOLE_H

#include <csignal>
#include <cstdarg>
#include <cstddef>

/* Puts the terminal back into the mode it had before a key was read raw;
 * does nothing when it was never changed.  Safe to call at any time. */
void con_term_restore(void);

/* A room that runs on its own (the helper threads) registers, once, the
 * step that stops it: a break, the exit and a reset of the tree run the
 * stop steps before anything else, in the order registered. */
void brk_on_stop(void (*step)(void));
void brk_run_stop_steps(void);

/* 1 while a break is recorded and not yet handled. */
int brk_pending(void);

/* The signals that are a break: SIGINT, SIGTERM, SIGHUP and SIGQUIT. */
void brk_signal_set(sigset_t *set);

/* Every handler the platform installs counts its signal here, safely in
 * the handler.  A signal that arrives during a directory read can end the
 * read early with the entries so far (the kernel stops filling the buffer
 * for it), so a read that saw the count change is not taken for the
 * directory's end.  SIGSTOP has no handler: the SIGCONT that ends the stop
 * is counted, before the interrupted call returns. */
void plat_signal_seen(void);
unsigned plat_signal_count(void);

/* Notices a pending break for a wait for input: a question asked while an
 * action holds the break back (brk_hold) hands it over all the same. */
void brk_poll_input(void);

/* Records a break on behalf of the platform itself: the terminal or the
 * reader of standard output went away, so the run must end through the
 * program's handler as it would after SIGHUP. */
void brk_record(void);

/* vsnprintf for the formats made only of text and plain %s, %c, %d, %u,
 * %ld, %lu, %lld, %llu and %% (no flags, width or precision): the same
 * text, without the general machinery, for the lines a listing prints by
 * the thousand.  -1 (nothing used of ap) for any other format, and when
 * the text does not fit in size bytes with its terminator. */
int con_plain_format(char *out, size_t size, const char *fmt, va_list ap);

/* Writes out what standard output holds in its buffer, if anything. */
void con_out_flush(void);

/* The line the cursor stands on (console.cpp), so that a question
 * stopped and continued can be asked again.  con_line_start: the cursor
 * is on a new line (the terminal's own echo took it there).
 * con_line_continued, safe in a signal handler: the program was continued
 * after a stop.  con_line_take_continued: 1 once when that came after the
 * line began.  con_line_replay: a carriage return and the line's first
 * upto bytes again, on a terminal only; 1 when written. */
void con_line_start(void);
void con_line_continued(void);
int con_line_take_continued(void);
/* Whether such a continue waits to be taken, leaving it there. */
int con_line_continued_waits(void);
size_t con_line_length(void);
int con_line_replay(size_t upto);

/* Shows what the user typed: with the questions on a terminal, else on
 * the terminal of standard input. */
void con_echo(const char *s, size_t n);

#endif
