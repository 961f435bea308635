// dialogue.cpp - the dialogue for one duplicate group: the listing of its
// copies, the prompt, the help text and the answers handed to the actions.
#include "dups/dups.h"
#include "platform/platform.h"
#include "ui/ui.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

static const char help_text[] =
    " [i]gnore     : Go to the next file.\n"
    " [u]pdate     : Overwrite one or more copies of the file with one of the\n"
    "\t\tcopies (usually the newest one). You will be prompted \n"
    "\t\tfor the list of files.  Indicate each one by the number\n"
    "\t\twhich appears to the left of that location.  Separate a\n"
    "\t\tlist by commas: 1,10,13,2,15 etc.\n"
    " [d]el        : delete one or more copies of the file.  As with update,\n"
    "\t\tyou will be prompted for a list. (see above).\n"
    " [r]en        : rename one copy of the file.  You may specify a path for\n"
    "\t\tthe new name but *not* a new drive.\n"
    " [a]gain      : relist instances of current file\n"
    " [q]uit       : abort operations on duplicates, and exit nicely.\n";

// Copies listed per page before the listing waits for a key, where the
// screen's height is not known (off a terminal): as DOS listed them.
enum { COPIES_PER_PAGE = 7 };
// The lines of a copy: its line, size and time, an empty line.
enum { COPY_LINES = 3 };

// A copy whose directory could not be stored keeps the three-line layout:
// its line, a note in place of size and time, an empty line.
static void show_unusable(int32_t k) {
    con_printf(" [%d] <path unknown>\n", k);
    con_puts("      (its directory could not be stored during the search:"
             " cannot act on it)\n\n");
}

// A copy about to be shown: its DOS path and, when a part of it is an
// alias, the host path behind it.
struct shown_copy {
    std::string path, host;
    bool usable;
};

static void prepare_copy(const struct dup_group *g, int32_t k, struct shown_copy *c) {
    c->usable = instance_path(g, k, &c->path) == 0;
    c->host.clear();
    // shown only where an alias hides it (every alias holds a '~')
    if (c->usable && c->path.find('~') != std::string::npos &&
        dos_host_path_listed(g->dir[k - 1], c->path.c_str(), &c->host) != 1)
        c->host.clear();
}

static int copy_lines(const struct shown_copy &c) { return COPY_LINES + (c.host.empty() ? 0 : 1); }

// The first copy listed before copy k with the same bytes (-c), or 0.
// Copies of other sizes are never read.
static int32_t same_as(const struct dup_group *g, int32_t k, const std::string &path) {
    // kept from copy to copy: its room is reused
    static std::string earlier;
    struct dos_listed now = listed_copy(g, k, path);
    for (int32_t j = 1; j < k; j++) {
        if (g->shown[j - 1].ino == 0 || g->shown[j - 1].size != now.id.size) continue;
        if (instance_path(g, j, &earlier) != 0) continue;
        struct dos_listed before = listed_copy(g, j, earlier);
        if (dos_same_contents(&before, &now) == 1) return j;
    }
    return 0;
}

// The lines of the copies are most of the output: each is built by appends
// and written at once, not formatted.

// " [k] path", and its host path where an alias hides it.
static void put_copy_lines(int32_t k, const struct shown_copy &c) {
    static std::string copy_text;  // kept from copy to copy: its room is reused
    copy_text.assign(" [");
    copy_text.append(std::to_string(k));
    copy_text.append("] ");
    copy_text.append(c.path);
    copy_text.push_back('\n');
    if (!c.host.empty()) {
        copy_text.append("      host: ");
        copy_text.append(c.host);
        copy_text.push_back('\n');
    }
    con_write(copy_text.data(), copy_text.size());
}

// "size bytes.  Last modified time", the time's own line end ending it.
static void put_size_line(int64_t size, const char when[DOS_TIME_TEXT]) {
    static std::string copy_text;  // kept from copy to copy: its room is reused
    copy_text.assign("      ");
    copy_text.append(std::to_string(size));
    copy_text.append(" bytes.  Last modified ");
    copy_text.append(when);
    copy_text.push_back('\n');
    con_write(copy_text.data(), copy_text.size());
}

static void show_instance(struct dup_group *g, int32_t k, const struct shown_copy &c,
                          bool compare) {
    char when[DOS_TIME_TEXT];
    struct dos_stat st;

    // What is shown here is what the actions will hold the copy to.
    g->shown[k - 1] = dos_file_id();
    if (!c.usable) {
        show_unusable(k);
        return;
    }
    put_copy_lines(k, c);
    if (dos_stat_listed(g->dir[k - 1], c.path.c_str(), &st, &g->shown[k - 1]) != 0) {
        // Removed or unreadable since the search, a directory that is no
        // longer the one searched, or a path the host refuses; say so on
        // one line.
        con_printf("      (cannot read this file: %s)\n\n", dos_strerror(errno));
        return;
    }
    dos_time_text(st.mtime, when);
    int32_t same = compare ? same_as(g, k, c.path) : 0;
    if (same == 0) {
        put_size_line(st.size, when);
        return;
    }
    // the mark on the size line, after the time (its line end taken off)
    con_printf("      %" PRId64 " bytes.  Last modified %.24s  same as [%d]\n\n", st.size, when,
               same);
}

// Where the screen's height is known, a page holds as many copies as fit
// it below the header, with the line of the key pause or the prompt, and
// at least one; each page the same room, so 24 or 25 lines hold seven
// copies of three lines.  Else a page holds seven.
static void list_group(struct dup_group *g, bool compare) {
    // kept from listing to listing: its room is reused
    static struct shown_copy c;
    static std::string host;
    con_clear_screen();
    con_printf(" Duplicate file < %s > was found at:\n", g->name);
    int header = 2;
    if (!g->host.empty()) {
        dos_escape_host(g->host.c_str(), &host);
        con_printf(" host name: %s\n", host.c_str());
        header++;
    }
    con_putc('\n');
    int height = con_height();
    int room = height > 0 ? height - header - 1 : 0;
    int used = 0, on_page = 0;
    for (int32_t k = 1; k <= g->count; k++) {
        prepare_copy(g, k, &c);
        int lines = copy_lines(c);
        bool full = height > 0 ? on_page > 0 && used + lines > room : on_page == COPIES_PER_PAGE;
        if (full) {
            press_any_key();
            used = on_page = 0;
        }
        show_instance(g, k, c, compare);
        used += lines;
        on_page++;
    }
}

// An answer refused: its line, then the key pause every action ends with.
static void refuse_answer(const char *why) {
    con_printf(" %s: nothing done.\n", why);
    press_any_key();
}

// A typed line of more than one word (at a terminal, where an answer is
// the whole line): "1 2" or "1, 3" is no list, and taking its first word
// would act on what the user never meant alone.
static const char more_than_one[] = "More than one word";

// A list answer: 0, or -1 when it was refused: longer than LIST_ANSWER_MAX
// (a cut list could name another copy), or more than one word.
static int read_list(char *list, size_t size) {
    if (con_read_word(list, size) >= 0) return 0;
    refuse_answer(con_answer_refused() ? more_than_one : "Answer too long");
    return -1;
}

// A number answer: 0 with it in *number, or -1 when it was refused.
static int read_number(int32_t *number) {
    *number = con_read_number();
    if (!con_answer_refused()) return 0;
    refuse_answer(more_than_one);
    return -1;
}

// Each answer's action: 0, or -1 when the user ended the run at a failed
// log write.
static int do_help(struct dup_group *, struct run_rec *) {
    struct text_pager pager; /* too low a terminal pauses after each screenful too */
    con_clear_screen();
    pager_start(&pager);
    type_paged(&pager, help_text, 1);
    pager_pause(&pager);
    return 0;
}

static int do_delete(struct dup_group *g, struct run_rec *run) {
    char list[LIST_ANSWER_MAX + 1];

    con_puts(" Which files to delete? ");
    if (read_list(list, sizeof list) != 0) return 0;
    return delete_instances(g, run, list);
}

static int do_update(struct dup_group *g, struct run_rec *run) {
    char list[LIST_ANSWER_MAX + 1];

    con_puts(" Which files to update? ");
    if (read_list(list, sizeof list) != 0) return 0;
    con_puts(" According to which file? ");
    int32_t source;
    if (read_number(&source) == 0) update_instances(g, run, list, source);
    return 0;
}

static int do_rename(struct dup_group *g, struct run_rec *run) {
    con_puts(" Which file to rename? ");
    int32_t number;
    if (read_number(&number) != 0) return 0;
    return rename_instance(g, run, number);
}

static int do_again(struct dup_group *, struct run_rec *) { return 0; }

// The keys of the group's question, its default first (Enter alone, or
// the end of input, takes it): each key's action, and what it does to the
// group after it.
enum key_end { KEY_ASK_AGAIN, KEY_NEXT_GROUP, KEY_QUIT_RUN };
static const struct {
    char key;
    int (*run)(struct dup_group *, struct run_rec *); /* nullptr: none */
    enum key_end end;
} prompt_keys[] = {
    {'i', nullptr, KEY_NEXT_GROUP},  {'h', do_help, KEY_ASK_AGAIN},
    {'q', nullptr, KEY_QUIT_RUN},    {'d', do_delete, KEY_ASK_AGAIN},
    {'r', do_rename, KEY_ASK_AGAIN}, {'a', do_again, KEY_ASK_AGAIN},
    {'u', do_update, KEY_ASK_AGAIN},
};
enum { PROMPT_KEYS = sizeof prompt_keys / sizeof prompt_keys[0] };

// The keys ask_key takes, in the table's order.
static const char *prompt_key_set(void) {
    static char set[PROMPT_KEYS + 1];
    if (set[0] == '\0')
        for (size_t i = 0; i < PROMPT_KEYS; i++) set[i] = prompt_keys[i].key;
    return set;
}

void group_dialogue(struct dup_group *g, struct run_rec *run) {

    for (;;) {
        list_group(g, (run->options.flags & OPT_COMPARE) != 0);
        con_puts(" [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit "
                 "(Default: [i]) ? ");
        char key = ask_key(prompt_key_set());
        for (const auto &k : prompt_keys) {
            if (k.key != key) continue;
            // an action that ends the run at a failed log write ends it as q
            if (k.end == KEY_QUIT_RUN || (k.run && k.run(g, run) != 0)) {
                g->stop = GROUP_QUIT;
                return;
            }
            if (k.end == KEY_NEXT_GROUP) return;
        }
        // fewer than two copies left: the name is no longer a duplicate
        if (g->count < 2) return;
    }
}
