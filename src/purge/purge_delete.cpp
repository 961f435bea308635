/*
 * purge_delete.cpp - deleting one purged file, and the purge's totals.
 */
#include "purge/purge.h"

#include "log/log.h"
#include "platform/platform.h"
#include "ui/ui.h"

#include <cinttypes>

int purge_delete(uint16_t *flags, const struct dos_listed *file, int64_t size, const char *host) {
    const char *path = file->path;

    /* A break during the deletion waits for its log line and report. */
    brk_hold();
    /* Test mode makes every check of the deletion: a file that would not
     * go gets the real run's line alone, and the test-mode line is kept
     * for the files it reports as deleted. */
    int test = *flags & OPT_TEST;
    if ((test ? dos_delete_listed_check(file) : dos_delete_listed(file)) != 0) {
        dos_perror(path);
        brk_release();
        return 0;
    }
    if (test) con_puts(" Test Mode: File will not actually be deleted...\n");
    if ((*flags & OPT_LOG) && log_action(flags, LOG_DELETE, path, "", host) != 0) {
        brk_release();
        return -1;
    }
    con_printf(" %s deleted.\n", path);
    bytes_freed += size;
    files_deleted++;
    brk_release();
    return 0;
}

void print_purge_totals(void) {
    con_printf("\n %" PRId64 " file(s) processed in %" PRId64 " directories.\n", files_matched,
               dirs_visited);
    con_printf(" %" PRId64 " file(s) deleted, freeing %" PRId64 " bytes of disk space.\n",
               files_deleted, bytes_freed);
}
