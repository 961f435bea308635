/*
 * purge_delete.cpp - deleting one purged file, and the purge's totals.
 */
#include "purge/purge.h"

#include "control/control.h"
#include "log/log.h"
#include "platform/platform.h"

#include <cinttypes>

void purge_delete(const char *path)
{
    struct dos_stat st;

    /* The size is taken before the file goes.  A file whose status cannot
     * be read (removed behind our back) counts as 0 bytes freed. */
    int64_t size = dos_stat(path, &st) == 0 ? st.size : 0;

    /* A break during the deletion waits for its log line and report. */
    brk_hold();
    if (run_flags & OPT_TEST) {
        con_puts(" Test Mode: File will not actually be deleted...\n");
    } else if (dos_delete(path) != 0) {
        dos_perror(path);
        brk_release();
        return;
    }
    if (run_flags & OPT_LOG)
        log_action(LOG_DELETE, path, "");
    con_printf(" %s deleted.\n", path);
    bytes_freed += size;
    files_deleted++;
    brk_release();
}

void print_purge_totals(void)
{
    con_printf("\n %" PRId64 " file(s) processed in %" PRId64 " directories.\n",
               files_matched, dirs_visited);
    con_printf(" %" PRId64 " file(s) deleted, freeing %" PRId64
               " bytes of disk space.\n", files_deleted, bytes_freed);
}
