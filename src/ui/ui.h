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

/* A long text typed on a terminal whose height is known and smaller than
 * the text: press_any_key after each screenful, so that no line scrolls
 * away unread.  rows 0 (off a terminal, or a height untold): no pause, the
 * bytes type_text writes.  pager_start takes the terminal's size;
 * type_paged types a text, counting on from the texts before it;
 * pager_pause is a pause of the caller's own, and a new screenful. */
struct text_pager {
    int rows; /* the screen's lines; 0: not known */
    int cols; /* its columns, for a line that wraps; 0: not known */
    int used; /* lines written since the last pause */
};
void pager_start(struct text_pager *p);
void type_paged(struct text_pager *p, const char *text, uint16_t pause_ms);
void pager_pause(struct text_pager *p);

/* After a failed open of a work file or log: the line that tells why,
 * on the error stream, when errno shows the file was refused as not the
 * run's own (another's, linked, replaced, or locked by another run);
 * nothing for any other failure. */
void report_refusal(const char *name);
/* After it, for a file that could not be made or opened in the directory
 * dir: the system's reason with the file's full path, in the perror form
 * ("C:\WORK\UNTWINE$.$$$: Permission denied"); nothing for a refusal,
 * whose line said why. */
void report_unmade(const char *dir, const char *name);

/* ---- the run's record ---------------------------------------------------- */

enum {
    OPT_CONFIRM = 1, /* ask "Are you sure?" before each deletion */
    OPT_LOG = 4,     /* log every deletion and rename */
    OPT_TEST = 8,    /* report every action, perform none */
    OPT_COMPARE = 16 /* mark the copies identical to one listed before */
};

/* TARGET_PATH_MAX: the longest target the user may type, without drive;
 * the target itself (the start directory, or a relative one joined to it)
 * has any length.  TEMPLATE_MAX: the longest -i template, a host name's
 * length (the platform's DOS_TEMPLATE_MAX). */
enum { TEMPLATE_MAX = 255, TARGET_PATH_MAX = 80 };

struct options_rec {
    char tmpl[TEMPLATE_MAX + 1]; /* "*.*" unless -i */
    std::string target_path;     /* "\DIR", no drive */
    uint16_t flags;              /* OPT_*, the one copy every action tests */
    int16_t target_drive;        /* 0 = A:, -1 = none given */
};

/* What crosses the subsystems: start-up fills it, the command line sets
 * the options, and the commands are handed it.  The start directory holds
 * the work files and the log, and the exit goes back to it. */
struct run_rec {
    struct options_rec options;
    int16_t start_drive;   /* -1 until start-up has read it */
    std::string start_dir; /* "C:\WORK", of any length; empty until then */
    /* directories below the target the walk could not read: the command
     * does its whole job, then the run ends with status 1 */
    int32_t unseen_dirs = 0;
};

/* ---- clean-up at the exit ------------------------------------------------ */

/* A subsystem that leaves something to undo at the exit (a file open, a
 * work file made) registers its step once it has made it; registering a
 * step again changes nothing.  0, or -1 when the table is full. */
int at_finish(void (*step)(void));

/* Runs every registered step in the order registered.  Each step copes
 * with what is closed or removed already, since the exit may be started
 * again by a break while it runs. */
void run_finish_steps(void);

#endif
