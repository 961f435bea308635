/*
 * purge.cpp - the purge command (p): walk the target tree with the
 * template and offer every matching file for deletion.
 */
#include "purge/purge.h"

#include "platform/platform.h"
#include "ui/ui.h"
#include "walk/walk.h"

#include <cstdio>
#include <cstring>
#include <string>

int64_t files_matched, dirs_visited, files_deleted, bytes_freed;

/* The dialogue state: prompt_each goes to 0 for the rest of the purge
 * after the answer a; dir_all is 1 after the answer d until the next
 * directory.  The walk's callbacks take names only, so the run they act
 * for is kept here while the purge walks; ended is 1 once the user ended
 * the run at a failed log write.  All of it is set afresh by run_purge. */
static std::string purge_dir;
static int prompt_each = 1;
static int dir_all = 0;
static int32_t purge_dir_number = -1; /* the platform's number for it */
static struct run_rec *purge_run = nullptr;
static int ended = 0;

static void purge_reset(struct run_rec *run) {
    files_matched = dirs_visited = files_deleted = bytes_freed = 0;
    prompt_each = 1;
    dir_all = 0;
    purge_dir_number = -1;
    purge_dir.clear();
    purge_run = run;
    ended = 0;
}

static int purge_dir_callback(const char *path) {
    dir_all = 0;
    dirs_visited++;
    purge_dir.assign(path);
    /* held to what it is now, for the deletions of its files; one the
     * platform cannot hold (no memory) has its files' deletions refused */
    purge_dir_number = (int32_t)(dirs_visited - 1);
    if (dos_dir_listed(purge_dir_number) != 0) purge_dir_number = -1;
    return 0;
}

/* Asks about one file: 1 to delete it, 0 to keep it, -1 when the user
 * quits.  After a or d no question is asked. */
static int ask_delete(void) {
    if (!prompt_each || dir_all) return 1;
    con_puts(" Delete file? (Yes/No/All/Dir/Quit) [y/n/a/d/q] : ");
    switch (ask_key("nyadq")) {
    case 'y': return 1;
    case 'a': prompt_each = 0; return 1;
    case 'd': dir_all = 1; return 1;
    case 'q': return -1;
    default: /* n, or Enter alone */ return 0;
    }
}

static int purge_file_callback(const char *name) {
    /* kept from file to file: its room is reused, not allocated again */
    static std::string full_text;

    files_matched++;
    join_path(purge_dir.c_str(), name, &full_text);
    const char *full = full_text.c_str();
    con_printf("\n %s\n", full);
    /* kept from file to file: its room is reused */
    static std::string host;
    /* every alias holds a '~' */
    if (strchr(full, '~') == nullptr || dos_host_path_listed(purge_dir_number, full, &host) != 1)
        host.clear();
    if (!host.empty()) con_printf("      host: %s\n", host.c_str());
    /* What the file is as it is offered is what a deletion holds it to.
     * A file whose status cannot be read (removed behind our back) counts
     * as 0 bytes, and its deletion is refused. */
    struct dos_listed file = {purge_dir_number, full, dos_file_id()};
    struct dos_stat st;
    int64_t size = dos_stat_listed(purge_dir_number, full, &st, &file.id) == 0 ? st.size : 0;

    int answer = ask_delete();
    if (answer < 0) return 1;
    if (answer > 0 && (purge_run->options.flags & OPT_CONFIRM) && !confirm_sure()) answer = 0;
    if (answer == 0) {
        con_printf(" %s not deleted.\n", full);
        return 0;
    }
    if (purge_delete(&purge_run->options.flags, &file, size, host.c_str()) != 0) {
        ended = 1;
        return 1;
    }
    return 0;
}

int run_purge(struct run_rec *run) {
    struct options_rec *opts = &run->options;

    purge_reset(run);
    if (strcmp(opts->tmpl, "*.*") == 0) snprintf(opts->tmpl, sizeof opts->tmpl, "%s", "*.BAK");

    int drive = opts->target_drive != -1 ? opts->target_drive : dos_get_drive();
    con_printf(" Now Purging %c:%s ...\n", 'A' + drive, opts->target_path.c_str());
    con_printf(" Now searching for files matching %s\n", opts->tmpl);

    int result = walk_tree(opts->target_drive, opts->target_path.c_str(), opts->tmpl, 0,
                           purge_dir_callback, purge_file_callback, &run->unseen_dirs);
    /* ended at a failed log write: a normal end, whatever the way back gave */
    if (ended) return 0;
    if (result == -1) return -1;
    if (result == 0) print_purge_totals();
    /* 1: the user quit, so no totals. */
    return 0;
}
