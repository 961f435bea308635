/*
 * keys.cpp - keys and typed answers from standard input.
 *
 * Off a terminal one reader, with its own buffer over read(2) (no stdio),
 * serves the keys and the typed answers alike, so a script's bytes are
 * taken in order: "d\n2,3\n" is the key d, Enter, then the word "2,3".
 *
 * On a terminal a key is read straight from it, one byte per read, with
 * the terminal in non-canonical mode without echo just for that question,
 * and a typed answer is one whole line, which the program edits and
 * echoes itself in the same mode: what else the line holds is used up
 * with it and never answers a later question, and a line of more than
 * one word is refused.  Ctrl-C and Ctrl-Z come as bytes among the keys,
 * in their order.  Stopped (Ctrl-Z, SIGTSTP) at a question, the program
 * gives the terminal back as it found it; continued, it puts its mode
 * back and asks the question again, with what had been typed.
 */
#include "platform/console/console.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

enum {
    IN_BUF = 4096,
    ESC_WAIT_MS = 50, /* how long a key sequence may take to arrive */
    SEQ_MAX = 8       /* room for the longest sequence of the table, after ESC */
};

static const size_t NO_EOF = SIZE_MAX; /* no end of input typed ahead */

/* The first word of the line read last, the words the line held (counted
 * up to 2), and whether the word was longer than the room kept for it. */
struct line_words {
    char word[IN_BUF];
    size_t word_len;
    int words;
    int word_cut;
    int has_nul; /* a NUL byte: no word a C string could hold whole */
};

/* Everything the key reader keeps between one call and the next. */
struct key_reader {
    /* the reader's own buffer over fd 0 */
    unsigned char in_buf[IN_BUF];
    size_t in_pos, in_len;

    char *test_text; /* console input of a unit test, or nullptr */
    size_t test_pos;
    char no_text[1]; /* stands in when the test text cannot be copied */

    int pending_code = -1; /* second code of a two-code key */
    int skip_lf;           /* a CR was Enter; a LF right after is not */
    int key_back = -1;     /* terminal byte read ahead by a sequence */
    /* Standard input as last found; both are forgotten by con_test_input,
     * the one place where a test may put another file on fd 0.  A pipe or
     * a file at its end stays there, so a script that has run out answers
     * every later question at once, with no system call (a terminal may go
     * on after ^D). */
    int in_tty = -1; /* SYS(isatty)(0), or -1: not asked yet */
    int in_ended;    /* fd 0 is no terminal and has ended */

    /* The question being asked at the terminal: how it is asked again
     * after a stop and a continue (nullptr while none is), and for a typed
     * answer the line as typed so far (tty_line), with how much of the
     * screen's line is the question. */
    struct {
        void (*again)(key_reader *kr);
        unsigned char text[IN_BUF];
        size_t len;
        size_t prompt_len;
    } asked;

    /* The user's settings, taken before each question, and the program's
     * mode made of them.  tio_changed is 1 while the terminal is in that
     * mode.  The stop and continue handlers read all three, so the main
     * line changes them with SIGTSTP and SIGCONT blocked, and the handlers
     * see them whole. */
    struct termios saved_tio, raw_tio;
    volatile sig_atomic_t tio_changed;
    int exit_hook;
    int job_hooks;

    /* Bytes taken from the terminal and not used yet: lines typed ahead
     * while the program was busy, which the terminal edited and echoed
     * itself (up to shown_end), and what followed them.  An end of input
     * typed ahead (^D at the start of a line) stands at eof_at.  Keys and
     * answers take them first, in their order. */
    struct {
        unsigned char bytes[IN_BUF];
        size_t pos, len, shown_end;
        size_t eof_at = NO_EOF;
        int last_shown; /* the byte tty_byte gave last was echoed already */
    } ahead;

    struct line_words line; /* the typed line read last */
    int answer_refused;
};

/* The reader of fd 0, the only one.  The console's calls below and the
 * stop and continue handlers take it here; every other function is handed
 * it.  Constant-initialized, so it is whole before any code runs. */
static constinit key_reader stdin_reader = {};

/* ---- the reader ------------------------------------------------------ */

static void ask_again_if_continued(key_reader *kr) {
    if (kr->asked.again && con_line_take_continued()) kr->asked.again(kr);
}

/* Waits until fd 0 has input (or has ended): 1, or 0 when a signal woke
 * the wait first.  The break signals stay blocked from the test of the
 * flag until ppoll unblocks them atomically: a break that lands between
 * the test and the wait still wakes it, where a plain read would sleep on
 * until the next key.  The stop and continue signals are taken the same
 * way, inside the wait only, so that a continue wakes it to ask the
 * question again. */
static int wait_stdin(key_reader *kr) {
    con_out_flush(); /* the prompt must be out before the wait */
    ask_again_if_continued(kr);
    sigset_t block, old;
    brk_signal_set(&block);
    sigaddset(&block, SIGTSTP);
    sigaddset(&block, SIGCONT);
    sigprocmask(SIG_BLOCK, &block, &old);
    int rc = 1; /* a break no handler takes yet: the read goes on */
    /* a continue whose handler ran only now that the signals are blocked
     * (a sanitizer's runtime hands signals over late) is seen before the
     * wait, and the question asked again first */
    if (kr->asked.again && con_line_continued_waits())
        rc = 0;
    else if (!brk_pending()) {
        struct pollfd pf = {0, POLLIN, 0};
        rc = SYS(ppoll)(&pf, 1, nullptr, &old);
        if (rc < 0 && errno != EINTR) rc = 1; /* the read tells what is wrong */
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (brk_pending()) brk_poll_input();
    ask_again_if_continued(kr);
    return rc > 0 || brk_pending();
}

/* Reads from fd 0 into p; 0 at the end of input.  A break wakes the wait
 * and is handed over at once; a stop and a continue only wake it. */
static size_t read_stdin(key_reader *kr, unsigned char *p, size_t room) {
    for (;;) {
        if (!wait_stdin(kr)) continue;
        ssize_t r = SYS(read)(0, p, room);
        if (r >= 0) return (size_t)r;
        if (errno == EINTR) {
            brk_poll_input();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd pf = {0, POLLIN, 0}; /* inherited non-blocking */
            if (SYS(poll)(&pf, 1, -1) < 0 && errno == EINTR) brk_poll_input();
        } else {
            return 0; /* closed or hung up: the input has ended */
        }
    }
}

static int input_is_terminal(key_reader *kr) {
    if (kr->test_text) return 0;
    if (kr->in_tty < 0) {
        int saved = errno; /* isatty sets ENOTTY on a file or a pipe */
        kr->in_tty = SYS(isatty)(0);
        errno = saved;
    }
    return kr->in_tty;
}

/* Adds bytes to the buffer; 0 at the end of input. */
static size_t in_more(key_reader *kr) {
    if (kr->in_pos > 0) {
        memmove(kr->in_buf, kr->in_buf + kr->in_pos, kr->in_len - kr->in_pos);
        kr->in_len -= kr->in_pos;
        kr->in_pos = 0;
    }
    size_t room = IN_BUF - kr->in_len;
    size_t n;
    if (kr->test_text) {
        n = strlen(kr->test_text + kr->test_pos);
        if (n > room) n = room;
        memcpy(kr->in_buf + kr->in_len, kr->test_text + kr->test_pos, n);
        kr->test_pos += n;
    } else if (kr->in_ended) {
        n = 0;
    } else {
        n = room > 0 ? read_stdin(kr, kr->in_buf + kr->in_len, room) : 0;
        if (n == 0 && room > 0 && !input_is_terminal(kr)) kr->in_ended = 1;
    }
    kr->in_len += n;
    return n;
}

/* The byte `at` places ahead, or CON_EOF when the input ends before. */
static int in_peek(key_reader *kr, size_t at) {
    while (kr->in_len - kr->in_pos <= at)
        if (in_more(kr) == 0) return CON_EOF;
    return kr->in_buf[kr->in_pos + at];
}

static int in_take(key_reader *kr) {
    int c = in_peek(kr, 0);
    if (c != CON_EOF) kr->in_pos++;
    return c;
}

static int is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static int is_digit(int c) { return c >= '0' && c <= '9'; }

static void skip_space(key_reader *kr) {
    while (is_space(in_peek(kr, 0))) in_take(kr);
}

/* ---- the terminal ------------------------------------------------------ */

static void block_job_signals(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigprocmask(SIG_BLOCK, &set, old);
}

/* TCSANOW, never TCSAFLUSH: what was typed ahead stays to be read. */
static void set_tio(const struct termios *t) {
    while (SYS(tcsetattr)(0, TCSANOW, t) != 0 && errno == EINTR) {}
}

static void term_restore(key_reader *kr) {
    if (!kr->tio_changed) return;
    int saved = errno;
    sigset_t old;
    block_job_signals(&old);
    set_tio(&kr->saved_tio);
    kr->tio_changed = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
}

void con_term_restore(void) { term_restore(&stdin_reader); }

/* SIGTSTP (Ctrl-Z, kill -TSTP): the user's settings back, then the stop
 * the signal asks for, as its default action; continued, the program's
 * mode again.  Only calls that are safe in a handler.  In a process group
 * that no job control can continue, the system discards the stop, and the
 * handler comes back at once. */
static void on_stop(int sig) {
    key_reader *kr = &stdin_reader;
    int saved = errno;
    plat_signal_seen();
    int raw = kr->tio_changed;
    if (raw) set_tio(&kr->saved_tio);
    struct sigaction dfl = {}, mine;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t unblock, old;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, &old);
    (void)raise(sig); /* stops here until SIGCONT */
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(sig, &mine, nullptr);
    if (raw) set_tio(&kr->raw_tio);
    errno = saved;
}

/* SIGCONT after any stop, SIGSTOP included, which no handler sees: the
 * shell may have put its own settings on the terminal meanwhile, and
 * written over the question. */
static void on_continue(int sig) {
    (void)sig;
    key_reader *kr = &stdin_reader;
    int saved = errno;
    plat_signal_seen();
    con_line_continued();
    if (kr->tio_changed) set_tio(&kr->raw_tio);
    errno = saved;
}

static void install_job_hooks(key_reader *kr) {
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    /* SA_RESTART: a stop and a continue are no break, and a read or a
     * write of a file in their way must go on, not fail (a sort stopped
     * and continued would end with "ERROR HERE!").  The wait for a key
     * still wakes: ppoll is never restarted. */
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_stop;
    struct sigaction was;
    /* a stop the program was started with ignoring stays ignored */
    if (sigaction(SIGTSTP, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
        sigaction(SIGTSTP, &sa, nullptr);
    sa.sa_handler = on_continue;
    sigaction(SIGCONT, &sa, nullptr);
    kr->job_hooks = 1;
}

/* The user's settings as they are now; 0, or -1 when the terminal tells
 * none (the mode is then left alone). */
static int term_settings(key_reader *kr) {
    sigset_t old;
    if (!kr->exit_hook) {
        atexit(con_term_restore); /* a plain exit() must not leave it raw */
        kr->exit_hook = 1;
    }
    if (!kr->job_hooks) install_job_hooks(kr);
    block_job_signals(&old);
    int rc = SYS(tcgetattr)(0, &kr->saved_tio) == 0 ? 0 : -1;
    if (rc != 0) memset(&kr->saved_tio, 0, sizeof kr->saved_tio); /* no key of its own */
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

/* The program's mode, for a key and for a typed line alike: bytes one by
 * one, no echo, and no signal raised by the terminal itself.  Ctrl-C and
 * Ctrl-Z are then read in their place among the keys (signal_key), so
 * that nothing typed before them is lost or left to the shell. */
static void term_raw(key_reader *kr) {
    if (term_settings(kr) != 0) return;
    sigset_t old;
    block_job_signals(&old);
    kr->raw_tio = kr->saved_tio;
    kr->raw_tio.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG);
    kr->raw_tio.c_cc[VMIN] = 1;
    kr->raw_tio.c_cc[VTIME] = 0;
    kr->tio_changed = 1;
    set_tio(&kr->raw_tio);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

/* A control character of the user's settings; a disabled one is none. */
static int cc_is(const key_reader *kr, int cc, int c) {
    cc_t v = kr->saved_tio.c_cc[cc];
    return v != _POSIX_VDISABLE && c == v;
}

/* ---- bytes read ahead ---------------------------------------------------- */

static void ahead_clear(key_reader *kr) {
    kr->ahead.pos = kr->ahead.len = kr->ahead.shown_end = 0;
    kr->ahead.eof_at = NO_EOF;
}

/* Next byte from the terminal, waiting for it; CON_EOF when it is gone. */
static int tty_byte(key_reader *kr) {
    unsigned char b;
    kr->ahead.last_shown = 0;
    if (kr->key_back >= 0) {
        int c = kr->key_back;
        kr->key_back = -1;
        return c;
    }
    if (kr->ahead.pos == kr->ahead.eof_at) {
        kr->ahead.eof_at = NO_EOF;
        if (kr->ahead.pos == kr->ahead.len) ahead_clear(kr);
        return CON_EOF;
    }
    if (kr->ahead.pos < kr->ahead.len) {
        kr->ahead.last_shown = kr->ahead.pos < kr->ahead.shown_end;
        int c = kr->ahead.bytes[kr->ahead.pos++];
        if (kr->ahead.pos == kr->ahead.len && kr->ahead.eof_at == NO_EOF) ahead_clear(kr);
        return c;
    }
    if (read_stdin(kr, &b, 1) != 1) return CON_EOF;
    return b;
}

static int ahead_waits(const key_reader *kr) {
    return kr->key_back >= 0 || kr->ahead.pos < kr->ahead.len || kr->ahead.eof_at != NO_EOF;
}

/* Next byte of a key sequence if it comes within ESC_WAIT_MS, else
 * CON_EOF: an ESC with nothing after it is the Escape key itself. */
static int tty_byte_soon(key_reader *kr) {
    if (ahead_waits(kr)) return tty_byte(kr);
    struct pollfd pf = {0, POLLIN, 0};
    int rc;
    while ((rc = SYS(poll)(&pf, 1, ESC_WAIT_MS)) < 0 && errno == EINTR) brk_poll_input();
    return rc > 0 ? tty_byte(kr) : CON_EOF;
}

/* Appends up to the room left; the count read, 0 at the end of input or
 * -1 when nothing can be read now. */
static ssize_t ahead_read(key_reader *kr, size_t most) {
    size_t room = sizeof kr->ahead.bytes - kr->ahead.len;
    if (most > room) most = room;
    if (most == 0) return -1;
    ssize_t n = SYS(read)(0, kr->ahead.bytes + kr->ahead.len, most);
    if (n > 0) kr->ahead.len += (size_t)n;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    return n < 0 ? 0 : n; /* a terminal gone: as ^D */
}

/* The lines typed ahead in the terminal's own mode, whole ones, each read
 * as the terminal gives it (a ^D on an empty line reads as nothing: an end
 * of input, after which nothing more is taken).  Echoed by the terminal
 * when its settings echo. */
static void take_typed_lines(key_reader *kr) {
    struct pollfd pf = {0, POLLIN, 0};
    while (kr->ahead.eof_at == NO_EOF && SYS(poll)(&pf, 1, 0) > 0) {
        ssize_t n = ahead_read(kr, sizeof kr->ahead.bytes);
        if (n < 0) break;
        if (n == 0) kr->ahead.eof_at = kr->ahead.len;
        if (kr->saved_tio.c_lflag & ECHO) kr->ahead.shown_end = kr->ahead.len;
        if (n == 0 || pf.revents & (POLLHUP | POLLERR)) break;
    }
}

/* Then, in the program's mode, what waits of a line begun in the
 * terminal's own: echoed by it as well. */
static void take_begun_line(key_reader *kr) {
    int n = 0;
    if (kr->ahead.eof_at != NO_EOF || SYS(ioctl)(0, FIONREAD, &n) != 0 || n <= 0) return;
    if (ahead_read(kr, (size_t)n) > 0 && (kr->saved_tio.c_lflag & ECHO))
        kr->ahead.shown_end = kr->ahead.len;
}

/* ---- Ctrl-C, Ctrl-\ and Ctrl-Z ------------------------------------------ */

/* The keys that raise a signal at the terminal, as the user's settings
 * name them.  At a one-key prompt Ctrl-\ is a key like others. */
static const struct {
    int cc;
    int sig;
    int at_key;
} signal_keys[] = {{VINTR, SIGINT, 1}, {VQUIT, SIGQUIT, 0}, {VSUSP, SIGTSTP, 1}};

/* A control byte as the terminal's echo shows it: ^C, or the byte. */
static void echo_control(const key_reader *kr, int c) {
    if (!(kr->saved_tio.c_lflag & ECHO)) return;
    char shown[2] = {'^', (char)(c ^ 0x40)};
    if ((kr->saved_tio.c_lflag & ECHOCTL) && (c < 0x20 || c == 0x7f)) {
        con_echo(shown, 2);
        return;
    }
    char raw = (char)c;
    con_echo(&raw, 1);
}

/* As the terminal sends it: to its foreground process group, so that the
 * whole pipeline breaks or stops; to the program alone where the terminal
 * is not its own. */
static void send_signal(int sig) {
    int saved = errno;
    pid_t group = SYS(tcgetpgrp)(0);
    if (group <= 0 || SYS(kill)(-group, sig) != 0) SYS(kill)(getpid(), sig);
    errno = saved;
}

/* 1 when c was such a key: in a typed line echoed first as the terminal
 * would, then its signal sent.  A break is handed over at once; a stop
 * comes back here once continued, and the question is asked again. */
static int signal_key(key_reader *kr, int c, int in_line) {
    if (!(kr->saved_tio.c_lflag & ISIG)) return 0;
    for (const auto &k : signal_keys) {
        if (!cc_is(kr, k.cc, c) || (!in_line && !k.at_key)) continue;
        if (in_line) echo_control(kr, c);
        send_signal(k.sig);
        brk_poll_input();
        ask_again_if_continued(kr);
        return 1;
    }
    return 0;
}

/* ---- keys at the terminal ------------------------------------------------ */

/* Cursor and function keys as the common terminals send them, after ESC,
 * with the scan code a PC keyboard gives the key (72 Up, 80 Down, 77 Right,
 * 75 Left, 71 Home, 79 End, 73 PgUp, 81 PgDn, 82 Ins, 83 Del, 59-68
 * F1-F10).  Where each sequence comes from is noted by its group. */
static const struct {
    const char *seq;
    unsigned char scan;
} key_seqs[] = {
    /* cursor keys: ANSI (CSI) as every terminal sends them, and VT100's
     * application mode (SS3), which xterm and its kind send when a program
     * asked for it */
    {"[A", 72},
    {"OA", 72},
    {"[B", 80},
    {"OB", 80},
    {"[C", 77},
    {"OC", 77},
    {"[D", 75},
    {"OD", 75},
    /* Home and End: xterm's, in both modes; VT220's Find and Select keys as
     * the Linux console, screen and tmux send them; rxvt's */
    {"[H", 71},
    {"OH", 71},
    {"[1~", 71},
    {"[7~", 71},
    {"[F", 79},
    {"OF", 79},
    {"[4~", 79},
    {"[8~", 79},
    /* VT220's editing keypad: PgUp, PgDn, Insert, Delete */
    {"[5~", 73},
    {"[6~", 81},
    {"[2~", 82},
    {"[3~", 83},
    /* F1-F4: VT100's PF1-PF4, as xterm sends them; rxvt's and older
     * xterms' VT220 numbers */
    {"OP", 59},
    {"OQ", 60},
    {"OR", 61},
    {"OS", 62},
    {"[11~", 59},
    {"[12~", 60},
    {"[13~", 61},
    {"[14~", 62},
    /* F5-F10: VT220's numbers, which skip 16 */
    {"[15~", 63},
    {"[17~", 64},
    {"[18~", 65},
    {"[19~", 66},
    {"[20~", 67},
    {"[21~", 68},
    /* F1-F5: the Linux console's own */
    {"[[A", 59},
    {"[[B", 60},
    {"[[C", 61},
    {"[[D", 62},
    {"[[E", 63},
};

/*
 * Reads what follows an ESC.  Returns the scan code of a known key, 0 for
 * a sequence that is swallowed (unknown, cut short, or too long), -1 when
 * the ESC stands alone (any byte read after it is kept for the next key).
 */
static int read_sequence(key_reader *kr) {
    char seq[SEQ_MAX + 1];
    size_t n = 0;
    int too_long = 0;
    int c = tty_byte_soon(kr);

    if (c != '[' && c != 'O') {
        kr->key_back = c; /* CON_EOF leaves nothing behind */
        return -1;
    }
    seq[n++] = (char)c;
    if (c == 'O') {
        c = tty_byte_soon(kr);
        if (c != CON_EOF) seq[n++] = (char)c;
    } else {
        /* parameters and intermediates up to the final byte 0x40..0x7e;
         * "[[" is the Linux console's prefix of F1-F5 */
        int first = 1;
        while ((c = tty_byte_soon(kr)) != CON_EOF) {
            if (c < 0x20 || c > 0x7e) {
                kr->key_back = c; /* no part of a sequence: a key of its own */
                break;
            }
            if (n < SEQ_MAX)
                seq[n++] = (char)c;
            else
                too_long = 1; /* taken whole, matches nothing */
            if (c >= 0x40 && !(first && c == '[')) break;
            first = 0;
        }
    }
    seq[n] = '\0';
    if (too_long) return 0;
    for (const auto &k : key_seqs)
        if (strcmp(k.seq, seq) == 0) return k.scan;
    return 0;
}

static int key_code(int c) {
    if (c == '\r' || c == '\n') return 13;
    if (c == 127) return 8;
    return c;
}

/* A key question asked again: its line as it stood, the key shown. */
static void ask_key_again(key_reader *) { (void)con_line_replay(SIZE_MAX); }

static int tty_key(key_reader *kr) {
    int code;
    term_raw(kr);
    kr->asked.again = ask_key_again;
    for (;;) {
        int c = tty_byte(kr);
        if (c != CON_EOF && signal_key(kr, c, 0)) continue; /* the key is still to come */
        if (c != 27) {
            code = c == CON_EOF ? CON_EOF : key_code(c);
            break;
        }
        int scan = read_sequence(kr);
        if (scan < 0) {
            code = 27;
            break;
        }
        if (scan > 0) {
            kr->pending_code = scan;
            code = 0;
            break;
        }
        /* unknown sequence: swallowed, read on */
    }
    kr->asked.again = nullptr;
    term_restore(kr);
    return code;
}

/* ---- keys ---------------------------------------------------------------- */

static int byte_key(key_reader *kr) {
    int c = in_take(kr);
    if (kr->skip_lf && c == '\n') c = in_take(kr);
    kr->skip_lf = c == '\r';
    return c == CON_EOF ? CON_EOF : key_code(c);
}

static int get_key(key_reader *kr) {
    brk_poll_input();
    if (kr->pending_code >= 0) {
        int c = kr->pending_code;
        kr->pending_code = -1;
        return c;
    }
    return input_is_terminal(kr) ? tty_key(kr) : byte_key(kr);
}

int con_getkey(void) { return get_key(&stdin_reader); }

/* The scan code of a cursor or function key and a byte read after an ESC
 * came with the key taken: neither is left for the next key read. */
int con_getkey_whole(void) {
    key_reader *kr = &stdin_reader;
    int c = get_key(kr);
    kr->pending_code = -1;
    kr->key_back = -1;
    return c;
}

/* ---- typed answers on a terminal ------------------------------------------- */

/*
 * The line being typed (asked.text), edited by the program in its own
 * mode, so that it knows at every moment what the line holds: a stop and
 * a continue ask the question again with it.  Erase, kill and word-erase
 * are the user's keys (and DEL and Backspace always), ^D on an empty line
 * ends the input; a cursor key edits nothing.  A line longer than the
 * room takes no more, as the terminal's own line editor does at its limit.
 */

/* What a stored byte shows as: a NUL as ^@, every other one as itself
 * (the bytes of one UTF-8 character make one column). */
static void echo_text(const unsigned char *p, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i <= n; i++) {
        if (i < n && p[i] != '\0') continue;
        con_echo((const char *)p + from, i - from);
        if (i < n) con_echo("^@", 2);
        from = i + 1;
    }
}

/* The columns of the character that ends the line, taken off it. */
static size_t take_last_char(key_reader *kr) {
    size_t at = kr->asked.len - 1;
    /* back over the continuation bytes to a lead byte, if there is one */
    while (at > 0 && (kr->asked.text[at] & 0xC0) == 0x80 && kr->asked.len - at < 4) at--;
    if ((kr->asked.text[at] & 0xC0) != 0xC0) at = kr->asked.len - 1;
    size_t cols = kr->asked.text[at] == '\0' ? 2 : 1;
    kr->asked.len = at;
    return cols;
}

static int ed_erase(key_reader *kr) {
    if (kr->asked.len == 0) return 1;
    for (size_t cols = take_last_char(kr); cols > 0; cols--) con_echo("\b \b", 3);
    return 1;
}

static int ed_kill(key_reader *kr) {
    while (kr->asked.len > 0) ed_erase(kr);
    return 1;
}

static int ed_word_erase(key_reader *kr) {
    while (kr->asked.len > 0 && kr->asked.text[kr->asked.len - 1] == ' ') ed_erase(kr);
    while (kr->asked.len > 0 && kr->asked.text[kr->asked.len - 1] != ' ') ed_erase(kr);
    return 1;
}

/* ^D: the end of input on an empty line, nothing on a line begun. */
static int ed_eof(key_reader *kr) { return kr->asked.len == 0 ? -1 : 1; }

/* The editing keys of the user's settings. */
static const struct {
    int cc;
    int (*edit)(key_reader *kr);
} edit_keys[] = {{VERASE, ed_erase}, {VKILL, ed_kill}, {VWERASE, ed_word_erase}, {VEOF, ed_eof}};

/* A typed byte: 1 to read on, 0 at the line's end, -1 at the end of
 * input.  shown: the terminal echoed it already (a line typed ahead). */
static int edit_byte(key_reader *kr, int c, int shown) {
    if (c == '\n' || c == '\r') {
        if (shown)
            con_line_start();
        else
            con_echo("\n", 1);
        return 0;
    }
    for (const auto &k : edit_keys)
        if (cc_is(kr, k.cc, c)) return k.edit(kr);
    if (c == 127 || c == 8) return ed_erase(kr);
    if (c == 27) {
        (void)read_sequence(kr); /* a cursor or function key: taken whole, nothing done */
        return 1;
    }
    if (c == '\t') c = ' '; /* one column, erased as one */
    if (c < 0x20 && c != '\0') return 1;
    if (kr->asked.len >= sizeof kr->asked.text) return 1;
    kr->asked.text[kr->asked.len++] = (unsigned char)c;
    if (!shown) echo_text(kr->asked.text + kr->asked.len - 1, 1);
    return 1;
}

/* A line question asked again: the question as it was written, then the
 * line as typed so far.  What waits to be read was echoed on a line now
 * gone, so it is echoed again when taken. */
static void ask_line_again(key_reader *kr) {
    if (!con_line_replay(kr->asked.prompt_len)) con_echo("\r", 1);
    echo_text(kr->asked.text, kr->asked.len);
    kr->ahead.shown_end = kr->ahead.pos;
}

/* One line: 0 at its end, -1 at the end of input. */
static int edit_line(key_reader *kr) {
    kr->asked.len = 0;
    kr->asked.prompt_len = con_line_length();
    for (;;) {
        int c = tty_byte(kr);
        if (c == CON_EOF) return -1; /* ^D typed ahead, or the terminal is gone */
        int shown = kr->ahead.last_shown;
        if (signal_key(kr, c, 1)) continue;
        int r = edit_byte(kr, c, shown);
        if (r <= 0) return r;
    }
}

/* The words of the line, the first one kept. */
static void scan_line(line_words *line, const unsigned char *p, size_t n) {
    int in_word = 0;
    line->word_len = 0;
    line->words = 0;
    line->word_cut = 0;
    line->has_nul = 0;
    for (size_t i = 0; i < n; i++) {
        int c = p[i];
        if (c == '\0') line->has_nul = 1;
        if (is_space(c)) {
            in_word = 0;
            continue;
        }
        if (!in_word && line->words < 2) line->words++;
        in_word = 1;
        if (line->words != 1) continue;
        if (line->word_len < sizeof line->word)
            line->word[line->word_len++] = (char)c;
        else
            line->word_cut = 1;
    }
}

/* Reads one typed line: 0 with the line's first word, -1 when the input
 * ends before any word.  A line of white space alone answers nothing, and
 * the next line is read.  Lines typed ahead are taken first, as the
 * terminal edited them; nothing of a later line answers this question. */
static int tty_line(key_reader *kr) {
    int r;
    if (term_settings(kr) == 0) take_typed_lines(kr);
    term_raw(kr);
    take_begun_line(kr);
    kr->asked.again = ask_line_again;
    do {
        r = edit_line(kr);
        scan_line(&kr->line, kr->asked.text, kr->asked.len);
    } while (kr->line.words == 0 && r == 0);
    kr->asked.again = nullptr;
    term_restore(kr);
    return kr->line.words > 0 ? 0 : -1;
}

/* 0 with the line's one word; -1 at the end of input; 1 for a line of
 * more than one word, which is refused. */
static int tty_answer(key_reader *kr) {
    if (tty_line(kr) != 0) return -1;
    /* a NUL would cut the word short: refused as a line of two words */
    if (kr->line.words > 1 || kr->line.has_nul) {
        kr->answer_refused = 1;
        return 1;
    }
    return 0;
}

/* ---- typed answers ----------------------------------------------------- */

/* Typed answers on a terminal are edited by the program (tty_line), and
 * the terminal is back in the user's mode after every question.  A key
 * half read (a scan code, a byte after an ESC) is no part of an answer. */
static void answer_start(key_reader *kr) {
    brk_poll_input();
    term_restore(kr);
    kr->answer_refused = 0;
    if (input_is_terminal(kr)) {
        kr->pending_code = -1;
        kr->key_back = -1;
        return;
    }
    kr->skip_lf = 0; /* the line end after a CR is white space here anyway */
    skip_space(kr);
}

int con_answer_refused(void) { return stdin_reader.answer_refused; }

static int word_result(const char *word, size_t len, int too_long, char *buf, size_t size) {
    if (len + 1 > size) too_long = 1;
    if (too_long) {
        if (size > 0) buf[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, word, len);
    buf[len] = '\0';
    return (int)len;
}

static int tty_read_word(key_reader *kr, char *buf, size_t size) {
    int r = tty_answer(kr);
    if (r != 0) {
        if (size > 0) buf[0] = '\0';
        if (r < 0) return 0; /* the end of input: an empty word */
        errno = E2BIG;
        return -1;
    }
    return word_result(kr->line.word, kr->line.word_len, kr->line.word_cut, buf, size);
}

int con_read_word(char *buf, size_t size) {
    key_reader *kr = &stdin_reader;
    size_t len = 0;
    int too_long = 0;
    int c;

    answer_start(kr);
    if (input_is_terminal(kr)) return tty_read_word(kr, buf, size);
    int nul = 0;
    while ((c = in_peek(kr, 0)) != CON_EOF && !is_space(c)) {
        in_take(kr);
        if (c == '\0') nul = 1;
        if (len + 1 < size)
            buf[len++] = (char)c;
        else
            too_long = 1; /* keep taking it: the whole word is refused */
    }
    if (nul) {
        /* cut at its NUL it would be another word: refused, as a line of
         * two words is, and the whole of it taken */
        if (size > 0) buf[0] = '\0';
        kr->answer_refused = 1;
        errno = E2BIG;
        return -1;
    }
    if (size > 0) buf[too_long ? 0 : len] = '\0';
    if (too_long) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return (int)len;
}

/* The leading integer of a terminal line's word, by the rules of the
 * stream below: no digit after the optional sign, or a value beyond 32
 * bits, gives 0. */
/* The largest magnitude a number answer takes, the lowest int32_t's. */
static const long long NUMBER_MAGNITUDE = 2147483648LL;

static int32_t word_number(const char *w, size_t len) {
    size_t at = 0;
    long long value = 0;
    if (len > 0 && (w[0] == '+' || w[0] == '-')) at = 1;
    if (at >= len || !is_digit((unsigned char)w[at])) return 0;
    for (; at < len && is_digit((unsigned char)w[at]); at++) {
        value = value * 10 + (w[at] - '0');
        if (value > NUMBER_MAGNITUDE) return 0;
    }
    if (w[0] == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return 0;
    return (int32_t)value;
}

int32_t con_read_number(void) {
    key_reader *kr = &stdin_reader;
    size_t at = 0;
    long long value = 0;
    int too_big = 0;

    answer_start(kr);
    if (input_is_terminal(kr))
        return tty_answer(kr) == 0 ? word_number(kr->line.word, kr->line.word_len) : 0;
    int sign = in_peek(kr, 0);
    if (sign == '+' || sign == '-') at = 1;
    if (!is_digit(in_peek(kr, at))) return 0; /* no number: the word, sign included, stays */
    if (at) in_take(kr);
    while (is_digit(in_peek(kr, 0))) {
        int d = in_take(kr) - '0';
        if (!too_big) {
            value = value * 10 + d;
            too_big = value > NUMBER_MAGNITUDE; /* stop before it could overflow */
        }
    }
    if (sign == '-') value = -value;
    if (in_peek(kr, 0) == '\0') {
        /* a NUL in the word: refused, the rest of the word taken with it */
        while (in_peek(kr, 0) != CON_EOF && !is_space(in_peek(kr, 0))) in_take(kr);
        kr->answer_refused = 1;
        return 0;
    }
    if (too_big || value < INT32_MIN || value > INT32_MAX) return 0;
    return (int32_t)value;
}

/* ---- tests ----------------------------------------------------------------- */

/* The text is copied, so a caller's temporary string may go away; what was
 * buffered before and a half-read key are dropped in both directions. */
void con_test_input(const char *text) {
    key_reader *kr = &stdin_reader;
    if (kr->test_text && kr->test_text != kr->no_text) free(kr->test_text);
    kr->test_text = nullptr;
    if (text) {
        size_t n = strlen(text) + 1;
        kr->test_text = (char *)SYS(malloc)(n);
        if (kr->test_text)
            memcpy(kr->test_text, text, n);
        else
            kr->test_text = kr->no_text; /* as an empty input, never the real one */
    }
    kr->test_pos = 0;
    kr->in_pos = kr->in_len = 0;
    kr->pending_code = -1;
    kr->key_back = -1;
    ahead_clear(kr);
    kr->skip_lf = 0;
    kr->in_tty = -1;
    kr->in_ended = 0;
    kr->answer_refused = 0;
}
