/*
 * log.cpp - the action log of -l: the first free UNTWINEn.LOG in the
 * start directory, one line per deletion or rename with its time.
 */
#include "log/log.h"

#include "platform/platform.h"
#include "ui/ui.h"

#include <cstdio>
#include <cstring>
#include <string>

enum { LOG_NAMES = 10, LOG_PIECES = 5 };

struct dos_file *log_file;
char log_name[LOG_NAME_MAX + 1];

/* The slot is emptied before the close, so an exit that starts during
 * the close (a break) does not close the stream a second time. */
void close_log(void) {
    struct dos_file *f = log_file;

    if (f == nullptr) return;
    log_file = nullptr;
    dos_close(f);
}

/* Created exclusively with the usual mode, or an existing log emptied
 * only when it is this user's plain file with one link: a log never
 * writes through a link or into another's file. */
static int open_named(const char *name) {
    snprintf(log_name, sizeof log_name, "%s", name);
    log_file = dos_create_own(log_name, OWN_CREATE, nullptr);
    if (log_file == nullptr) {
        report_refusal(log_name);
        return -1;
    }
    return 0;
}

int open_log(const char *dir) {
    char name[LOG_NAME_MAX + 1];

    (void)at_finish(close_log); /* its two callers' steps fit the table */
    if (dos_chdir(dir) != 0) {
        dos_perror(dir);
        return -1;
    }
    /* A second -l moves the log to a new file; the first, still empty,
     * is closed here instead of being left open to the end. */
    close_log();
    for (int n = 0; n < LOG_NAMES; n++) {
        snprintf(name, sizeof name, "UNTWINE%c.LOG", '0' + n);
        if (dos_exists(name)) continue;
        if (open_named(name) != 0) {
            con_printf("%s: UNTWINE cannot open this file.\n", log_name);
            report_unmade(dir, log_name);
            return -1;
        }
        return 0;
    }
    if (open_named("UNTWINE0.LOG") != 0) {
        con_puts(" UNTWINE0.LOG: UNTWINE cannot open this file.\n");
        report_unmade(dir, "UNTWINE0.LOG");
        return -1;
    }
    return 0;
}

static int write_text(const char *s) {
    size_t n = strlen(s);
    return dos_write(s, 1, n, log_file) == n ? 0 : -1;
}

/*
 * A line is formed in a buffer of LOG_LINE_MAX characters.  One that
 * would be longer is written piece by piece in the same format, so it is
 * never cut and the buffer never overrun.  Every line is flushed and the
 * flush checked: a failed write is reported at once, not as success at
 * the close, and a killed run keeps every line written so far.
 */
static int write_line(const char *const *pieces, int count, bool durable) {
    char line[LOG_LINE_MAX];
    size_t len = 0;
    int r = 0;

    if (log_file == nullptr) return -1;
    for (int i = 0; i < count; i++) len += strlen(pieces[i]);
    if (len < sizeof line) {
        size_t used = 0;
        for (int i = 0; i < count; i++)
            used += (size_t)snprintf(line + used, sizeof line - used, "%s", pieces[i]);
        r = write_text(line);
    } else {
        for (int i = 0; i < count && r == 0; i++) r = write_text(pieces[i]);
    }
    /* on the disk as it is written, so that every action reported done
     * keeps its line through a power cut; test mode syncs nothing */
    if ((durable ? dos_sync(log_file) : dos_flush(log_file)) != 0) r = -1;
    return r;
}

/* Answer y (or Enter): -1, the caller ends the run normally; n: 0, the
 * run goes on without the log. */
static int write_failed(uint16_t *flags) {
    con_puts(" UNTWINE - Warning: Unable to write to log-file\n");
    con_puts(" Abort program [y/n] (default is y) ? ");
    if (ask_key("yn") == 'y') return -1;
    close_log();
    *flags &= (uint16_t)~OPT_LOG;
    con_puts(" UNTWINE continues, without logging actions...\n");
    return 0;
}

int log_action(uint16_t *flags, int kind, const char *name, const char *new_name,
               const char *host) {
    char when[DOS_TIME_TEXT];
    const char *pieces[LOG_PIECES];
    int count = 0;

    dos_time_text(dos_now(), when);
    pieces[count++] = name;
    if (kind == LOG_RENAME) {
        pieces[count++] = " renamed to ";
        pieces[count++] = new_name;
        pieces[count++] = ": ";
    } else {
        pieces[count++] = " deleted: ";
    }
    pieces[count++] = when;
    bool durable = !(*flags & OPT_TEST);
    if (write_line(pieces, count, durable) != 0) return write_failed(flags);
    if (host != nullptr && *host != '\0') {
        /* which host file went: an alias alone does not tell */
        const char *line[] = {" host: ", host, "\n"};
        if (write_line(line, 3, durable) != 0) return write_failed(flags);
    }
    return 0;
}
