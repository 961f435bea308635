/*
 * console.cpp - console output: characters, texts, formatted texts,
 * clear screen and cursor.
 *
 * On a terminal every call goes straight to the descriptor with write(2),
 * so prompts, the status line and the error stream appear in the order
 * written.  Off a terminal standard output is gathered in a buffer once the
 * program asks for it (con_buffer_output), and written out when it fills,
 * before every wait for input, before the error stream is written, before
 * an action and at the exit: the same bytes in the same order, in fewer
 * writes.
 */
#include "platform/console/console.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* After standard output has gone away (EPIPE, EIO) nothing more is
 * written to it, so the break handler's own messages cannot fail again
 * and record a new break each time. */
static int out_gone[3];

/* Waits until a non-blocking descriptor (inherited so) takes data again. */
static int wait_writable(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    return SYS(poll)(&p, 1, -1) < 0 && errno != EINTR ? -1 : 0;
}

static int out_tty = -1; /* SYS(isatty)(1) as found then; -1: ask each time */

static int stdout_is_tty(void) {
    if (out_tty >= 0) return out_tty;
    int saved = errno; /* isatty sets ENOTTY on a file or a pipe */
    int tty = SYS(isatty)(1);
    errno = saved;
    return tty;
}

/* Both streams on one terminal, where a line of the error stream shows
 * among those of standard output. */
static int streams_share_screen(void) {
    int saved = errno;
    int both = stdout_is_tty() && SYS(isatty)(2);
    errno = saved;
    return both;
}

/* The last byte that went out on standard output: a '\r' leaves a line
 * to be written over (the walk's status line). */
static char out_last = '\n';

static void (*write_error_handler)(void);
static int write_error_due; /* the errno of a failed standard output */

void con_on_write_error(void (*handler)(void)) { write_error_handler = handler; }

/* A vanished reader (a closed pipe, a terminal gone: EIO) is a hang-up.
 * Any other failure of standard output (a full disk, EIO from a file)
 * loses what the user was to read: with a handler installed it ends the
 * run as an error, and standard output takes nothing more. */
static void lost_output(int fd, int err) {
    int no_handler = fd != 1 || write_error_handler == nullptr;
    if (err == EPIPE || (err == EIO && (no_handler || stdout_is_tty()))) {
        out_gone[fd] = 1;
        if (fd == 1) brk_record(); /* a hang-up: end the run through the handler */
        return;
    }
    if (no_handler || err == 0) return; /* drop this text, keep trying later */
    out_gone[1] = 1;
    write_error_due = err;
}

static void write_all(int fd, const char *s, size_t n);

/* Straight to the error stream: what standard output holds is lost, and a
 * pending break must not turn the error into a normal end. */
static void report_write_error(void) {
    char line[160];
    int n = snprintf(line, sizeof line, " UNTWINE cannot write to standard output: %s\n",
                     strerror(write_error_due));
    write_error_due = 0;
    if (n > 0) write_all(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    write_error_handler();
}

static void write_all(int fd, const char *s, size_t n) {
    static int sigpipe_ignored;
    if (!sigpipe_ignored) {
        /* also before brk_install: a closed pipe must give EPIPE, not
         * kill the process before its work files are removed */
        signal(SIGPIPE, SIG_IGN);
        sigpipe_ignored = 1;
    }
    if (out_gone[fd]) return;
    if (fd == 1 && n > 0) out_last = s[n - 1];
    while (n > 0) {
        ssize_t w = SYS(write)(fd, s, n);
        if (w > 0) {
            s += w;
            n -= (size_t)w;
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_writable(fd) != 0) return;
        } else {
            lost_output(fd, w < 0 ? errno : 0); /* 0: nothing taken, give up */
            break;
        }
    }
    /* A hang-up just recorded ends the run now, not at the next output. */
    if (fd == 1 && write_error_due)
        report_write_error();
    else if (fd == 1 && out_gone[1])
        brk_poll_console();
}

/*
 * Standard output that is no terminal (a file, a pipe) may be kept in a
 * buffer once the program asks for it: a listing of thousands of lines is
 * then a few writes, not one per piece.  The order anyone observes stays
 * the same: the buffer is written out before every wait for input, before
 * any text to the error stream, before a sleep, before a change to the
 * user's files, before a break is handled and at exit.  On a terminal
 * every text is written as it comes.
 */
enum { OUT_BUF = 16384 };
static char out_buf[OUT_BUF];
static size_t out_len;
static int out_buffered; /* 1: fd 1 is no terminal and buffering is on */

void con_out_flush(void) {
    if (out_len == 0) return;
    int saved = errno;
    size_t n = out_len;
    out_len = 0; /* first: a break handled inside must not write it twice */
    write_all(1, out_buf, n);
    errno = saved;
}

/* Inside exit() a failed write can only be dropped: the handler would exit
 * once more.  dos_exit has written everything out before, in any case. */
static void flush_at_exit(void) {
    write_error_handler = nullptr;
    con_out_flush();
}

void con_buffer_output(void) {
    int saved = errno; /* isatty sets ENOTTY on a file or a pipe */
    out_tty = SYS(isatty)(1);
    errno = saved;
    if (out_tty || out_buffered) return;
    out_buffered = 1;
    atexit(flush_at_exit);
}

/*
 * The line the cursor stands on, as standard output wrote it: the bytes
 * since the last line end or carriage return, the first LINE_KEEP of
 * them.  A question stopped (Ctrl-Z) and continued is asked again by
 * writing them once more.  A continue marks the line; a new line takes
 * the mark away, so that only a line that was on the screen before the
 * stop is written again.  Kept only while output goes straight out: a
 * file or a pipe gets no question written twice.
 */
enum { LINE_KEEP = 1024 };
static struct screen_line {
    char text[LINE_KEEP];
    size_t len;
    volatile sig_atomic_t continued; /* set by the handler of SIGCONT */
} cur_line;

void con_line_start(void) {
    cur_line.len = 0;
    cur_line.continued = 0;
}

static void line_track(const char *s, size_t n) {
    for (size_t i = n; i > 0; i--) {
        if (s[i - 1] == '\n' || s[i - 1] == '\r') {
            con_line_start();
            s += i;
            n -= i;
            break;
        }
    }
    size_t room = LINE_KEEP - cur_line.len;
    if (n > room) n = room; /* a question is far shorter */
    memcpy(cur_line.text + cur_line.len, s, n);
    cur_line.len += n;
}

void con_line_continued(void) { cur_line.continued = 1; }

int con_line_continued_waits(void) { return cur_line.continued; }

int con_line_take_continued(void) {
    int was = cur_line.continued;
    cur_line.continued = 0;
    return was;
}

size_t con_line_length(void) { return cur_line.len; }

static void out_text(int fd, const char *s, size_t n);

/* From the start of the screen's line: what the line showed of its first
 * upto bytes.  Nothing off a terminal. */
int con_line_replay(size_t upto) {
    if (!stdout_is_tty()) return 0;
    char again[LINE_KEEP + 1];
    if (upto > cur_line.len) upto = cur_line.len;
    again[0] = '\r';
    memcpy(again + 1, cur_line.text, upto);
    out_text(1, again, upto + 1); /* which keeps the line as it was */
    return 1;
}

/* What is typed at a terminal shows where the questions do, with them in
 * one stream; when standard output is no terminal, on the terminal the
 * keys come from (fd 0, as the terminal's own echo would), where a
 * terminal opened for reading only shows nothing. */
void con_echo(const char *s, size_t n) {
    if (stdout_is_tty()) {
        out_text(1, s, n);
        return;
    }
    int saved = errno;
    con_out_flush(); /* the question first */
    write_all(0, s, n);
    line_track(s, n);
    errno = saved;
}

static void out_text(int fd, const char *s, size_t n) {
    int saved = errno; /* output never disturbs a caller's errno */
    brk_poll_console();
    if (fd == 1 && out_buffered && !out_gone[1]) {
        if (out_len + n > OUT_BUF) con_out_flush();
        if (n <= OUT_BUF) {
            memcpy(out_buf + out_len, s, n);
            out_len += n;
            errno = saved;
            return;
        }
    }
    if (fd == 2) {
        con_out_flush(); /* what came first on standard output shows first */
        /* on one screen, an error never lands over a line that is to be
         * written over: that line is ended first and stays above it */
        if (out_last == '\r' && streams_share_screen()) {
            write_all(1, "\n", 1);
            con_line_start();
        }
    }
    if (fd == 1 && !out_buffered) line_track(s, n);
    write_all(fd, s, n);
    errno = saved;
}

void con_putc(int c) {
    char ch = (char)c;
    out_text(1, &ch, 1);
}

void con_puts(const char *s) { out_text(1, s, strlen(s)); }

void con_write(const char *s, size_t n) { out_text(1, s, n); }

/* The length modifier and conversion at fmt (just after a '%') when the
 * plain formatter handles them: 0 none, 1 l, 2 ll; -1 when it does not. */
static int plain_conversion(const char *fmt, char *conv) {
    int longs = 0;
    while (longs < 2 && fmt[longs] == 'l') ++longs;
    char c = fmt[longs];
    bool ok = longs == 0 ? strchr("scdu%", c) != nullptr : (c == 'd' || c == 'u');
    if (!ok || c == '\0') return -1;
    *conv = c;
    return longs;
}

/* Appends n bytes if they fit with a terminator; 0 or -1. */
static int put_bytes(char *out, size_t size, size_t *len, const char *s, size_t n) {
    if (*len + n >= size) return -1;
    memcpy(out + *len, s, n);
    *len += n;
    return 0;
}

static int put_number(char *out, size_t size, size_t *len, unsigned long long v, int negative) {
    char digits[24];
    size_t at = sizeof digits;
    do {
        digits[--at] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) digits[--at] = '-';
    return put_bytes(out, size, len, digits + at, sizeof digits - at);
}

static int put_conversion(char *out, size_t size, size_t *len, char conv, int longs, va_list *ap) {
    switch (conv) {
    case '%': return put_bytes(out, size, len, "%", 1);
    case 'c': {
        char ch = (char)va_arg(*ap, int);
        return put_bytes(out, size, len, &ch, 1);
    }
    case 's': {
        const char *s = va_arg(*ap, const char *);
        if (!s) s = "(null)";
        return put_bytes(out, size, len, s, strlen(s));
    }
    case 'd': {
        long long v = longs == 2   ? va_arg(*ap, long long)
                      : longs == 1 ? va_arg(*ap, long)
                                   : va_arg(*ap, int);
        /* the magnitude in unsigned arithmetic, so the least value has one */
        unsigned long long m = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
        return put_number(out, size, len, m, v < 0);
    }
    default: { /* 'u' */
        unsigned long long v = longs == 2   ? va_arg(*ap, unsigned long long)
                               : longs == 1 ? va_arg(*ap, unsigned long)
                                            : va_arg(*ap, unsigned);
        return put_number(out, size, len, v, 0);
    }
    }
}

int con_plain_format(char *out, size_t size, const char *fmt, va_list ap) {
    if (size == 0) return -1;
    /* a copy of its own, handed on by address (a va_list may be an array) */
    va_list args;
    va_copy(args, ap);
    int r = 0;
    size_t len = 0;
    for (const char *p = fmt; *p;) {
        const char *pct = strchr(p, '%');
        size_t n = pct ? (size_t)(pct - p) : strlen(p);
        if (put_bytes(out, size, &len, p, n) != 0) {
            r = -1;
            break;
        }
        if (!pct) break;
        char conv = 0;
        int longs = plain_conversion(pct + 1, &conv);
        /* any other conversion: the arguments used so far were a copy's */
        if (longs < 0 || put_conversion(out, size, &len, conv, longs, &args) != 0) {
            r = -1;
            break;
        }
        p = pct + 2 + longs;
    }
    va_end(args);
    if (r != 0) return -1;
    out[len] = '\0';
    return (int)len;
}

/* Formats into a local buffer, or into one from the heap of the exact
 * size when the text is longer, so that no output is ever cut. */
__attribute__((format(printf, 2, 0))) /* checked at the callers' formats */
static void
out_format(int fd, const char *fmt, va_list ap) {
    char local[512];
    va_list again;
    int saved = errno;

    va_copy(again, ap);
    int n = con_plain_format(local, sizeof local, fmt, ap);
    if (n >= 0) {
        va_end(again);
        out_text(fd, local, (size_t)n);
        errno = saved;
        return;
    }
    n = vsnprintf(local, sizeof local, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if ((size_t)n < sizeof local) {
        errno = saved; /* for a %m in the format, errno was still intact */
        out_text(fd, local, (size_t)n);
    } else {
        char *big = (char *)SYS(malloc)((size_t)n + 1);
        errno = saved;
        if (big) {
            /* never the buffer's unwritten bytes, should the second pass fail */
            if (vsnprintf(big, (size_t)n + 1, fmt, again) == n) out_text(fd, big, (size_t)n);
            free(big);
        } else {
            out_text(fd, local, sizeof local - 1); /* the best we can do */
        }
    }
    va_end(again);
    errno = saved;
}

void con_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    out_format(1, fmt, ap);
    va_end(ap);
}

void con_eprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    out_format(2, fmt, ap);
    va_end(ap);
}

/* A terminal without a type, or the "dumb" one (an editor's shell buffer,
 * a serial console), would show the sequences as garbage. */
static int screen_control_known(void) {
    const char *term = getenv("TERM");
    return term != nullptr && term[0] != '\0' && strcmp(term, "dumb") != 0;
}

/* Screen control only makes sense on a terminal; a file or a pipe gets
 * nothing, so scripted output stays plain text. */
static void terminal_sequence(const char *seq) {
    if (stdout_is_tty() && screen_control_known())
        out_text(1, seq, strlen(seq));
    else
        brk_poll_console();
}

/* The size the terminal tells (zeros when it tells none); errno is kept:
 * nothing failed. */
static struct winsize screen_size(void) {
    struct winsize ws = {};
    int saved = errno;
    if (SYS(ioctl)(1, TIOCGWINSZ, &ws) != 0) ws = winsize{};
    errno = saved;
    return ws;
}

/* The columns of the terminal, so a status line can be kept to one line;
 * a file or a pipe has no width. */
int con_width(void) {
    if (!stdout_is_tty()) return 0;
    struct winsize ws = screen_size();
    return ws.ws_col == 0 ? 80 : (int)ws.ws_col;
}

/* The lines of the terminal, so a page can be kept to one screen; 0 off
 * a terminal or when the terminal does not tell. */
int con_height(void) { return stdout_is_tty() ? (int)screen_size().ws_row : 0; }

/* A clear screen starts a line of its own: it is never written twice. */
void con_clear_screen(void) {
    terminal_sequence("\033[H\033[2J");
    con_line_start();
}

void con_cursor(int visible) { terminal_sequence(visible ? "\033[?25h" : "\033[?25l"); }
