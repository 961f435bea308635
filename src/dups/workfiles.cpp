/*
 * workfiles.cpp - the duplicates command's scratch files.  They always
 * live in the start directory: every open and delete makes the start
 * drive current, enters start_dir, works on the bare name and puts the
 * caller's drive back.
 */
#include "control/control.h"
#include "dups/dups.h"
#include "platform/platform.h"

struct work_file work_files[WORK_FILES] = {
    {SPOOL_FILE_NAME, nullptr},
    {SORTED_FILE_NAME, nullptr},
};

/* Makes the start drive current and enters the start directory; returns
 * the drive that was current before, for leave_start_dir. */
static int enter_start_dir(int *entered)
{
    int saved = dos_get_drive();

    dos_set_drive(start_drive);
    *entered = dos_chdir(start_dir) == 0;
    return saved;
}

static void leave_start_dir(int saved_drive)
{
    dos_set_drive(saved_drive);
}

FILE *open_work_file(int k, const char *mode)
{
    int entered;
    int failed = 0;

    if (k < 0 || k >= WORK_FILES)
        return nullptr;
    int saved = enter_start_dir(&entered);
    if (!entered) {
        con_eprintf(" UNTWINE Error - %s: No such directory.\n", start_dir);
        failed = 1;
    }
    /* Tried even when the directory could not be entered; a stream so
     * opened stays in the table for close_work_files. */
    work_files[k].stream = dos_open(work_files[k].file_name, mode);
    if (work_files[k].stream == nullptr) {
        con_eprintf(" UNTWINE Error - %s: Unable to open file.\n",
                    work_files[k].file_name);
        failed = 1;
    }
    leave_start_dir(saved);
    return failed ? nullptr : work_files[k].stream;
}

int delete_work_file(int k)
{
    int entered;

    if (k < 0 || k >= WORK_FILES)
        return 0;
    int saved = enter_start_dir(&entered);
    dos_delete(work_files[k].file_name);  /* a missing file is no error */
    leave_start_dir(saved);
    return 0;
}

void close_work_files(void)
{
    for (int k = 0; k < WORK_FILES; k++) {
        if (work_files[k].stream != nullptr) {
            dos_close(work_files[k].stream);
            work_files[k].stream = nullptr;
        }
    }
}

int remove_work_files(void)
{
    static const char *const names[] = {
        SPOOL_FILE_NAME, SORTED_FILE_NAME, RUN_FILE_NAME,
    };
    int entered;

    int saved = enter_start_dir(&entered);
    for (const char *name : names)
        dos_delete(name);  /* a work file that does not exist is no error */
    leave_start_dir(saved);
    return 0;
}
