/*
 * cmdline.cpp - the command line: the command letter, then switches and
 * target arguments in the order given.
 */
#include "control/control.h"
#include "control/internal.h"
#include "log/log.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <string>

/* "-i" and a template as long as a host name may be */
enum { TEMPLATE_ARG_MAX = 2 + TEMPLATE_MAX };
static_assert((int)TEMPLATE_MAX == (int)DOS_TEMPLATE_MAX, "the record holds what a search takes");
static_assert(TEMPLATE_MAX == 255, "the usage error says so");

/* Only a to z change, as DOS does it; other bytes stay as they are. */
static void upper_ascii(char *s) {
    for (; *s != '\0'; s++)
        if (*s >= 'a' && *s <= 'z') *s = (char)(*s - 'a' + 'A');
}

static int lower_ascii(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

/* A usage error: its cause in one line on the error stream (the argument,
 * when given, escaped as any host text is), then the usage text and
 * status 2. */
[[noreturn]] static void usage_error(const char *cause, const char *arg) {
    std::string shown;
    if (arg) dos_escape_text(arg, &shown);
    con_eprintf("untwine: %s%s\n", cause, shown.c_str());
    finish(2);
}

static void parse_command_letter(const char *arg) {
    command_letter = (char)lower_ascii((unsigned char)arg[0]);
    if (strlen(arg) != 1 || !command_known(command_letter))
        usage_error("no command r, p or ?: ", arg);
}

/* ---- switches -------------------------------------------------------- */

/* An empty template is allowed; one longer than a host name is not.  It
 * is kept, and shown, in upper case as DOS shows it; a long one too, since
 * names are matched without regard to case. */
static void switch_template(const char *arg) {
    if (strlen(arg) > TEMPLATE_ARG_MAX)
        usage_error("a template has at most 255 characters", nullptr);
    snprintf(the_run.options.tmpl, sizeof the_run.options.tmpl, "%s", arg + 2);
    upper_ascii(the_run.options.tmpl);
}

static void switch_log(const char *arg) {
    (void)arg;
    the_run.options.flags |= OPT_LOG;
    if (open_log(the_run.start_dir.c_str()) != 0) finish(1);
    con_printf(" Logging actions in %s.\n", log_name);
}

static void switch_prompt(const char *arg) {
    (void)arg;
    the_run.options.flags &= (uint16_t)~OPT_CONFIRM;
    con_puts(" Additional prompting on Delete suppressed.\n");
}

static void switch_test(const char *arg) {
    (void)arg;
    the_run.options.flags |= OPT_TEST;
    con_puts(" Test mode enabled: No delete, rename, or update will be performed.\n");
}

static void switch_compare(const char *arg) {
    (void)arg;
    the_run.options.flags |= OPT_COMPARE;
    con_puts(" Copies of equal size are compared: identical ones are marked.\n");
}

static const struct {
    char letter;
    void (*apply)(const char *arg);
} switches[] = {
    {'c', switch_compare}, {'i', switch_template}, {'l', switch_log},
    {'p', switch_prompt},  {'t', switch_test},
};

/* Lower-case letters only; what follows -c, -l, -p or -t is ignored. */
static void parse_switch(const char *arg) {
    for (const auto &s : switches) {
        if (arg[1] == s.letter) {
            s.apply(arg);
            return;
        }
    }
    usage_error("unknown switch ", arg);
}

/* ---- targets --------------------------------------------------------- */

/*
 * The drive letter has no upper bound here: a drive that is not there is
 * reported by the tree walk.  The byte is taken unsigned, so the result
 * does not depend on the host's char.
 */
static void set_target_drive(const char *arg) {
    int drive = lower_ascii((unsigned char)arg[0]) - 'a';

    if (drive < 0) usage_error("no drive ", arg);
    the_run.options.target_drive = (int16_t)drive;
    if (drive == dos_get_drive()) return;
    dos_set_drive(drive); /* an absent drive leaves the current one */
    read_start_dir();
    the_run.options.target_path = the_run.start_dir.substr(2);
}

/*
 * A typed path longer than TARGET_PATH_MAX is refused with the
 * cannot-access message showing it as given.  A relative one is joined to
 * the target so far (the start directory, or the drive's), which may be
 * of any length.
 */
static void set_target_path(char *path) {
    size_t len = strlen(path);

    if (len > TARGET_PATH_MAX) untwine_cannot_access(path);
    if (path[0] == '\\') {
        upper_ascii(path);
        the_run.options.target_path = path;
        if (!dos_exists(the_run.options.target_path.c_str()))
            untwine_cannot_access(the_run.options.target_path.c_str());
        return;
    }
    if (!dos_exists(path)) untwine_cannot_access(path);
    std::string &t = the_run.options.target_path;
    if (t.empty() || t.back() != '\\') t += '\\';
    t += path;
}

/* "L:" is the drive step alone, "L:path" the drive step then the path
 * step, anything else the path step. */
static void parse_target(char *arg) {
    size_t len = strlen(arg);

    if (len >= 2 && arg[1] == ':') {
        set_target_drive(arg);
        if (len > 2) set_target_path(arg + 2);
        return;
    }
    set_target_path(arg);
}

/* ---- --help and --version ---------------------------------------------- */

/* Before any drive is set up there is nothing for finish to clean up. */
[[noreturn]] static void info_output_failed(void) { dos_exit(1); }

/* The usage text, then the switches it does not list. */
static void show_usage(void) {
    con_puts(long_texts[TEXT_USAGE]);
    con_puts(long_texts[TEXT_MORE_SWITCHES]);
}

static void show_version(void) { con_puts("untwine " UNTWINE_VERSION "\n"); }

static const struct {
    const char *arg;
    void (*show)(void);
} info_options[] = {
    {"--help", show_usage},
    {"-h", show_usage},
    {"--version", show_version},
};

/*
 * What every program on the host answers.  No DOS command begins with
 * "-", so these change nothing documented; they are asked for in the
 * command's place, run before start-up (no screen clear, no banner, no
 * drive needed) and end with 0.
 */
void answer_info_option(int argc, char **argv) {
    if (argc < 2) return;
    for (const auto &o : info_options) {
        if (strcmp(argv[1], o.arg) != 0) continue;
        con_on_write_error(info_output_failed);
        o.show();
        dos_exit(0);
    }
}

void parse_command_line(int argc, char **argv) {
    if (argc < 2) usage_error("no command r, p or ?", nullptr);
    parse_command_letter(argv[1]);
    for (int i = 2; i < argc; i++) {
        if (argv[i][0] == '-') {
            parse_switch(argv[i]);
        } else if (the_run.options.target_drive == -1) {
            upper_ascii(argv[i]);
            parse_target(argv[i]);
        } else {
            usage_error("no target may follow a drive: ", argv[i]);
        }
    }
}
