/*
 * posix_time.cpp - calendar time, its text, and the console's pause.
 */
#include "platform/platform.h"
#include "platform/posix_con_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

time_t dos_now(void) {
    brk_poll();
    return time(nullptr);
}

/* English names from tables: the text is part of the output (listing and
 * log), so neither the locale nor asctime's day padding may change it. */
static const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Same shape as a real time text, for times that cannot be shown (a year
 * beyond four digits, or no local time for the value). */
static const char unknown_time[DOS_TIME_TEXT] = "??? ??? ?? ??:??:?? ????\n";

void dos_time_text(time_t t, char out[DOS_TIME_TEXT]) {
    static int tz_ready;
    struct tm tm;
    char text[96];  /* room for any int fields, so nothing is cut here */

    if (!tz_ready) {
        tzset();
        tz_ready = 1;
    }
    if (!localtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900 ||
        tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
        memcpy(out, unknown_time, DOS_TIME_TEXT);
        return;
    }
    int n = snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %4d\n", day_names[tm.tm_wday],
                     month_names[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_year + 1900);
    /* only a text of exactly the fixed width is shown */
    memcpy(out, n == DOS_TIME_TEXT - 1 ? text : unknown_time, DOS_TIME_TEXT);
}

/* A real sleep: a signal that is no break only shortens it, so the rest is
 * slept; a break is handed over at once. */
void con_sleep_ms(unsigned ms) {
    struct timespec req, rem;

    brk_poll_console();
    con_out_flush();
    req.tv_sec = (time_t)(ms / 1000);
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        if (brk_pending()) {
            brk_poll_console();
            return;
        }
        req = rem;
    }
}
