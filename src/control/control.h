/*
 * control.h - start-up, command line, options and exit.
 */
#ifndef UNTWINE_CONTROL_H
#define UNTWINE_CONTROL_H

#include "ui/ui.h"

#include <cstdint>
#include <string>

enum {
    OPT_CONFIRM = 1,  /* ask "Are you sure?" before each deletion */
    OPT_LOG = 4,      /* log every deletion and rename */
    OPT_TEST = 8      /* report every action, perform none */
};

/* TARGET_PATH_MAX: the longest target the user may type, without drive;
 * the target itself (the start directory, or a relative one joined to it)
 * has any length. */
enum { TEMPLATE_MAX = 25, TARGET_PATH_MAX = 80 };

struct options_rec {
    char tmpl[TEMPLATE_MAX + 1];             /* "*.*" unless -i */
    std::string target_path;                 /* "\DIR", no drive */
    uint16_t flags;
    int16_t target_drive;                    /* 0 = A:, -1 = none given */
};

/* Program-wide state. */
extern struct options_rec options;
extern char command_letter;                 /* 'r', 'p' or '?' */
extern int16_t start_drive;
extern std::string start_dir;              /* "C:\WORK", of any length */
extern uint16_t run_flags;

/* Start-up and command line. */
void init_program(void);
void parse_command_line(int argc, char **argv);
void parse_command_letter(const char *arg);
void parse_switch(const char *arg);
void parse_target(char *arg);
void set_target_drive(const char *arg);
void set_target_path(char *path);
int untwine_main(int argc, char **argv);
/* --help, -h or --version in the command's place: the answer on standard
 * output, then the end with status 0.  Returns for anything else. */
void answer_info_option(int argc, char **argv);

/* The long help, typed in three parts with a key pause. */
void show_long_help(void);

/* Exit. */
void on_break(void);
/* Standard output failed for good (see con_on_write_error): finish(1). */
[[noreturn]] void on_output_error(void);
[[noreturn]] void finish(int status);

#endif
