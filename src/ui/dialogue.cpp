/*
 * dialogue.cpp - the console routines every question of the program is
 * made of: typed texts, one-key choices, the key pause and "Are you sure?".
 */
#include "platform/platform.h"
#include "ui/ui.h"

#include <cstring>

enum { KEY_EXTENDED = 0, KEY_BACKSPACE = 8, KEY_ENTER = 13, BLANK_WIDTH = 34 };

/* A pause after the 1st, 11th, 21st ... character: positions 0, 10, 20,
 * counted from the start of the text, also for a part of it.  The pauses
 * are for the person watching the text appear: off a terminal (a file, a
 * pipe, a script) the same bytes are written at once. */
static void type_span(const char *text, size_t from, size_t to, uint16_t pause_ms) {
    int watched = pause_ms > 0 && con_width() > 0;

    for (size_t i = from; i < to; i++) {
        con_putc((unsigned char)text[i]);
        if (watched && i % 10 == 0) con_sleep_ms(pause_ms);
    }
}

void type_text(const char *text, uint16_t pause_ms) { type_span(text, 0, strlen(text), pause_ms); }

/* ---- texts longer than the screen ------------------------------------------ */

enum { TAB_STOP = 8 };

/* The screen lines that n bytes of one line take on cols columns: a tab
 * goes to the next multiple of eight, control bytes and the later bytes
 * of a UTF-8 character take no column, and a line longer than the width
 * wraps (one exactly as wide does not). */
static int line_rows(const char *s, size_t n, int cols) {
    size_t col = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\t')
            col = (col / TAB_STOP + 1) * TAB_STOP;
        else if (c >= 0x20 && c != 0x7f && (c & 0xC0) != 0x80)
            col++;
    }
    if (cols <= 0 || col == 0) return 1;
    return (int)((col + (size_t)cols - 1) / (size_t)cols);
}

void pager_start(struct text_pager *p) {
    p->rows = con_height();
    p->cols = con_width();
    p->used = 0;
}

void pager_pause(struct text_pager *p) {
    press_any_key();
    p->used = 0;
}

/* A screenful is the screen's lines but the last, which the pause takes;
 * the line blanked by a pause scrolls away first, so every screenful has
 * the same room.  A line longer than the screen still gets a screenful of
 * its own. */
void type_paged(struct text_pager *p, const char *text, uint16_t pause_ms) {
    size_t len = strlen(text);
    if (p->rows <= 0) {
        type_span(text, 0, len, pause_ms);
        return;
    }
    int room = p->rows > 1 ? p->rows - 1 : 1;
    size_t typed = 0;
    for (size_t at = 0; at < len;) {
        const char *nl = (const char *)memchr(text + at, '\n', len - at);
        size_t end = nl ? (size_t)(nl - text) : len;
        int rows = line_rows(text + at, end - at, p->cols);
        if (p->used > 0 && p->used + rows > room) {
            type_span(text, typed, at, pause_ms);
            typed = at;
            pager_pause(p);
        }
        p->used += rows;
        at = nl ? end + 1 : len;
    }
    type_span(text, typed, len, pause_ms);
}

static int fold_key(int code) { return code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code; }

/* A code 0 (a cursor key) must never match the string's terminator. */
static int in_set(const char *allowed, int code) {
    return code > 0 && code < 256 && strchr(allowed, code) != nullptr;
}

/* The input has ended (a script ran out of answers): the default,
 * whatever was typed before, so running dry never picks anything
 * destructive. */
static char ended(const char *allowed) {
    con_putc('\n');
    return allowed[0];
}

char ask_key(const char *allowed) {
    int choice = (unsigned char)allowed[0];

    for (;;) {
        int code = con_getkey();
        if (code == CON_EOF) return ended(allowed);
        /* A cursor or function key: 0, then its scan code.  The scan code
         * belongs to the same key and is no choice of its own: folded, Up
         * (72) would be 'h', PgDn (81) 'q', F7 (65) 'a', so a stray key
         * and Enter could quit or delete.  The key stands as a choice
         * outside every set, so Enter after it does nothing. */
        if (code == KEY_EXTENDED) {
            if (con_getkey() == CON_EOF) return ended(allowed);
            choice = KEY_EXTENDED;
            continue;
        }
        code = fold_key(code);
        if (code == KEY_BACKSPACE) continue;
        if (code == KEY_ENTER) {
            if (in_set(allowed, choice)) {
                con_putc('\n');
                return (char)choice;
            }
            continue;
        }
        choice = code;
        /* Codes outside printable ASCII (control keys) are taken as the
         * choice but not echoed, so the terminal is never sent a control
         * byte. */
        if (code >= 32 && code <= 126) {
            con_putc(code);
            con_putc('\b');
        }
    }
}

/* One key, taken whole: a cursor or function key on a terminal leaves
 * no scan code behind to answer the next question (PgDn's 81 would be q).
 * Off a terminal one byte, as always.  At the end of input it returns as
 * if a key had been pressed. */
void press_any_key(void) {
    con_puts(" Press any key to continue...");
    (void)con_getkey_whole();
    con_printf("\r%*s\n", (int)BLANK_WIDTH, "");
}

int confirm_sure(void) {
    con_puts(" Are you sure? [y/n] (default is [n]) ");
    return ask_key("ny") == 'y';
}
