// terminal_session.h - the end-to-end tests' helpers for a session at a
// pseudo-terminal: the cursor's sequences, the wait for the program's mode
// at a question, and the output from a point on.
#ifndef UNTWINE_TEST_TERMINAL_SESSION_H
#define UNTWINE_TEST_TERMINAL_SESSION_H

#include "harness.h"

#include <string>
#include <termios.h>
#include <unistd.h>

inline const char CURSOR_OFF[] = "\033[?25l";
inline const char CURSOR_ON[] = "\033[?25h";

// The program's mode at a question: bytes one by one, no echo of the
// terminal's own; the prompt is written before the switch.  Keys sent from
// then on are taken as keys, several in one write included: the terminal
// receives them all while it is in that mode.
inline bool wait_key_mode(PtySession &s) {
    for (int i = 0; i < scaled_ms(2000); i++) {
        struct termios t;
        if (s.settings(&t) && (t.c_lflag & (ICANON | ECHO)) == 0) return true;
        usleep(2000);
    }
    return false;
}

// The output from `from` on.
inline std::string since(const PtySession &s, size_t from) {
    return from <= s.output.size() ? s.output.substr(from) : std::string();
}

// Reads until the output holds text at or after `from` (true), or the
// time is up (false).
inline bool wait_after(PtySession &s, size_t from, const std::string &text,
                       int timeout_ms = 10000) {
    for (int waited = 0; s.output.find(text, from) == std::string::npos; waited += 50) {
        if (waited >= scaled_ms(timeout_ms)) return false;
        s.wait_for("\x01\x02 never", 50);  // takes in what arrives meanwhile
    }
    return true;
}

#endif
