/*
 * time.cpp - calendar time, its text, and the console's pause.
 */
#include "platform/console/console.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <ctime>
#include <poll.h>

time_t dos_now(void) {
    brk_poll();
    return SYS(time)(nullptr);
}

/* English names from tables: the text is part of the output (listing and
 * log), so neither the locale nor asctime's day padding may change it. */
static const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Same shape as a real time text, for times that cannot be shown (a year
 * beyond four digits, or no local time for the value). */
static const char unknown_time[DOS_TIME_TEXT] = "??? ??? ?? ??:??:?? ????\n";

/* Two digits of v (0..99) at p. */
static void put2(char *p, int v) {
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
}

static int two_digits(int v) { return v >= 0 && v <= 99; }

static_assert(DOS_TIME_TEXT == 26,
              "the layout below fills 24 characters, a line end, a terminator");

/* Built by hand, not with snprintf: the listing shows one per copy.  The
 * layout is "%s %s %02d %02d:%02d:%02d %4d\n"; a field that would not
 * keep that fixed width shows the unknown text instead. */
void dos_time_text(time_t t, char out[DOS_TIME_TEXT]) {
    static int tz_ready;
    struct tm tm;

    if (!tz_ready) {
        tzset();
        tz_ready = 1;
    }
    if (!SYS(localtime_r)(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900 ||
        tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
        !two_digits(tm.tm_mday) || !two_digits(tm.tm_hour) || !two_digits(tm.tm_min) ||
        !two_digits(tm.tm_sec)) {
        memcpy(out, unknown_time, DOS_TIME_TEXT);
        return;
    }
    char *p = out;
    memcpy(p, day_names[tm.tm_wday], 3);
    p[3] = ' ';
    memcpy(p + 4, month_names[tm.tm_mon], 3);
    p[7] = ' ';
    put2(p + 8, tm.tm_mday);
    p[10] = ' ';
    put2(p + 11, tm.tm_hour);
    p[13] = ':';
    put2(p + 14, tm.tm_min);
    p[16] = ':';
    put2(p + 17, tm.tm_sec);
    p[19] = ' ';
    /* the year right-aligned in four places, as %4d */
    int y = tm.tm_year + 1900;
    for (int i = 23; i >= 20; --i) {
        p[i] = (y > 0 || i == 23) ? (char)('0' + y % 10) : ' ';
        y /= 10;
    }
    p[24] = '\n';
    p[25] = '\0';
}

/* A real sleep: a signal that is no break only shortens it, so the rest is
 * slept; a break is handed over at once.  The break signals stay blocked
 * from the test of the flag until ppoll unblocks them atomically, so a
 * break that lands just before the wait still ends it. */
void con_sleep_ms(unsigned ms) {
    brk_poll_console();
    con_out_flush();
    struct timespec end, now;
    SYS(clock_gettime)(CLOCK_MONOTONIC, &end);
    long long at = (long long)end.tv_sec * 1000000000LL + end.tv_nsec + (long long)ms * 1000000LL;
    sigset_t block, old;
    brk_signal_set(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    while (!brk_pending()) {
        SYS(clock_gettime)(CLOCK_MONOTONIC, &now);
        long long left = at - ((long long)now.tv_sec * 1000000000LL + now.tv_nsec);
        if (left <= 0) break;
        struct timespec wait = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
        SYS(ppoll)(nullptr, 0, &wait, &old);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (brk_pending()) brk_poll_console();
}
