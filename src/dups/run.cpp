/*
 * run.cpp - the driver of the duplicates command: scan the tree into
 * dir_table and the spool file, sort the spool file into the sorted file,
 * and hand that to the group reader.
 */
#include "dups/dups.h"
#include "platform/platform.h"
#include "ui/ui.h"
#include "walk/walk.h"

/* Closes the spool file through the table; 0, or -1 after reporting a
 * close that lost data (its last write could not reach the disk). */
static int close_spool(void) {
    struct dos_file *f = work_files[WORK_SPOOL].stream;

    if (f == nullptr) return 0;
    work_files[WORK_SPOOL].stream = nullptr;
    if (dos_close(f) != 0) {
        dos_perror(SPOOL_FILE_NAME);
        return -1;
    }
    return 0;
}

/* The walk with the scan's callbacks; the cursor is hidden meanwhile. */
static int scan_tree(struct run_rec *run) {
    const struct options_rec *opts = &run->options;
    con_cursor(0);
    /* A failed walk has printed its message (or the callback its own);
     * the buffered records are dropped and the cursor stays hidden until
     * the exit restores it. */
    if (walk_tree(opts->target_drive, opts->target_path.c_str(), opts->tmpl, 0, scan_dir_callback,
                  scan_file_callback, &run->unseen_dirs) != 0) {
        close_spool();
        return -1;
    }
    con_cursor(1);
    int written = flush_spool() == 0 ? finish_spool() : -1;
    if (close_spool() != 0 || written != 0)
        return -1; /* never sort a spool file that was cut short */
    return 0;
}

/* What the exit undoes of a run of the command, in this order: whatever
 * is left open, then the work files it made. */
static void clean_up(void) {
    close_sort_files();
    close_work_files();
    remove_work_files();
}

int run_duplicates(struct run_rec *run) {
    const struct options_rec *opts = &run->options;
    struct dup_group group;

    work_files_in(run);
    (void)at_finish(clean_up); /* its two callers' steps fit the table */
    scan_reset();
    dos_chdir("\\"); /* the result does not matter */
    if (open_work_file(WORK_SPOOL, "wb") == nullptr || claim_work_files() != 0) return -1;

    int drive = opts->target_drive != -1 ? opts->target_drive : dos_get_drive();
    con_printf(" Now resolving %c:%s - Please be patient.\n", 'A' + drive,
               opts->target_path.c_str());
    con_printf(" Searching for files matching %s\n", opts->tmpl);
    if (scan_tree(run) != 0) return -1;

    con_putc('\n'); /* the last status line stays above */
    con_puts(" Now analyzing data...\n");

    dos_set_drive(run->start_drive);
    dos_chdir(run->start_dir.c_str());
    const struct record_format *fmt = spool_format();
    if (sort_file(SPOOL_FILE_NAME, SORTED_FILE_NAME, fmt->compare, fmt->check, fmt->size) != 0) {
        con_puts("ERROR HERE!\n");
        return -1;
    }
    /* dir_table's paths carry no drive: they belong to the target drive */
    if (opts->target_drive != -1) dos_set_drive(opts->target_drive);
    if (read_groups(&group, run, fmt) == -1) {
        delete_work_file(WORK_SPOOL);
        delete_work_file(WORK_SORTED);
        return -1;
    }
    free_dir_table();
    return 0;
}
