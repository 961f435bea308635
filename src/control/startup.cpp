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
void cannot_access(const char *path)
{
    con_printf(" %s: UNTWINE cannot access this directory.\n", path);
    if (strchr(path, '/') != nullptr)
        con_eprintf(" UNTWINE takes DOS paths such as '\\DIR\\SUB' (quoted for the shell);"
                    " drive L: is the host directory in UNTWINE_DRIVE_<L> (C: is / by"
                    " default); see untwine(1).\n");
    finish(1);
}

/*
 * A directory whose full form does not fit (the host allows 80 path
 * characters, the start directory only 79 with its drive) is refused
 * rather than cut: a cut start_dir would send the work files, the log and
 * the way back at the exit to another directory.  It is read into a
 * buffer that takes any current directory, so the refusal can show it.
 */
void read_start_dir(void)
{
    char full[DOS_PATH_MAX + 3] = "";

    if (dos_get_cwd(full, sizeof full) != 0)
        cannot_access(full);
    size_t len = strlen(full);
    if (len >= START_DIR_MAX)
        cannot_access(full);
    memcpy(start_dir, full, len + 1);
}

void init_program(void)
{
    brk_set_checking(1);
    brk_install(on_break);
    con_on_write_error(on_output_error);
    con_clear_screen();
    type_text(long_texts[TEXT_BANNER], 1);
    /* Until the next two steps have run, start_drive is -1 and start_dir
     * empty: an exit meanwhile has nothing to go back to (see finish). */
    read_start_dir();
    start_drive = (int16_t)dos_get_drive();
    options.target_drive = -1;
    snprintf(options.tmpl, sizeof options.tmpl, "%s", "*.*");
    /* start_dir is "L:\..."; the path step upper-cases its path part in
     * place and tests that it exists. */
    set_target_path(start_dir + 2);
    options.flags = OPT_CONFIRM;
}
