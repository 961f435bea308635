/*
 * startup.cpp - the state every other piece relies on: break handling,
 * the start drive and directory, and the options with their defaults.
 */
#include "control/control.h"
#include "control/internal.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

/*
 * A '/' is no DOS separator, so such a path was meant for the host: the
 * user is told how to write it, since no DOS name can ever hold it.
 */
void untwine_cannot_access(const char *path) {
    con_printf(" %s: UNTWINE cannot access this directory.\n", path);
    if (strchr(path, '/') != nullptr)
        con_eprintf(" UNTWINE takes DOS paths such as '\\DIR\\SUB' (quoted for the shell);"
                    " drive L: is the host directory in UNTWINE_DRIVE_<L> (C: is / by"
                    " default); see untwine(1).\n");
    finish(1);
}

/* Read whole, however deep: a cut start_dir would send the work files,
 * the log and the way back at the exit to another directory. */
void read_start_dir(void) {
    if (dos_get_cwd_string(&the_run.start_dir) != 0) untwine_cannot_access("");
}

void init_program(void) {
    brk_set_checking(1);
    brk_install(on_break);
    con_on_write_error(on_output_error);
    con_clear_screen();
    type_text(long_texts[TEXT_BANNER], 1);
    /* Until the next two steps have run, start_drive is -1 and start_dir
     * empty: an exit meanwhile has nothing to go back to (see finish). */
    read_start_dir();
    the_run.start_drive = (int16_t)dos_get_drive();
    the_run.options.target_drive = -1;
    snprintf(the_run.options.tmpl, sizeof the_run.options.tmpl, "%s", "*.*");
    /* start_dir is "L:\...", in upper case as the platform gives it */
    the_run.options.target_path = the_run.start_dir.substr(2);
    if (!dos_exists(the_run.options.target_path.c_str()))
        untwine_cannot_access(the_run.options.target_path.c_str());
    the_run.options.flags = OPT_CONFIRM;
}
