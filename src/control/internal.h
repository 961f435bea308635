/*
 * internal.h - what the files of control/ share among themselves: the
 * table of long texts and the helpers of start-up and the command line.
 * Nothing outside control/ includes it.
 */
#ifndef UNTWINE_CONTROL_INTERNAL_H
#define UNTWINE_CONTROL_INTERNAL_H

enum text_id {
    TEXT_BANNER,
    TEXT_USAGE,
    TEXT_CLOSING,
    TEXT_ERROR_NOTE,
    TEXT_HELP_1,
    TEXT_HELP_2,
    TEXT_HELP_3,
    TEXT_MORE_SWITCHES,
    TEXT_COUNT
};

/* Indexed by text_id; every text is typed with type_text. */
extern const char *const long_texts[TEXT_COUNT];

/* " %s: UNTWINE cannot access this directory.\n" with the path, then
 * finish(1). */
[[noreturn]] void untwine_cannot_access(const char *path);

/* 1 when letter (lower case) is a command's (dispatch.cpp), else 0. */
int command_known(char letter);

/* Reads the current directory of the current drive, of any length, into
 * the_run.start_dir; one that cannot be read is refused through
 * untwine_cannot_access. */
void read_start_dir(void);

#endif
