// actions.cpp - what the group dialogue does to the copies of a name:
// delete, update (overwrite with another copy) and rename or move.
#include "dups/dups.h"
#include "log/log.h"
#include "platform/platform.h"
#include "ui/ui.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Next item of a list: 1 with its value in *k, 0 for an item too long to
// hold (refused here, never cut), -1 when the list is used up.
static int list_next(const char **rest, long *k) {
    char item[ITEM_MAX + 1];
    int too_long = 0;
    const char *cur = *rest;

    if (cur == nullptr) return -1;
    *rest = next_list_item(cur, item, ',', &too_long);
    if (too_long) {
        con_printf(" %.20s...: Item too long.\n", cur);
        return 0;
    }
    // Leading integer with optional sign; anything else counts as 0.  Kept
    // as a long, so a huge number is reported as typed instead of wrapping
    // round onto a valid instance.
    *k = strtol(item, nullptr, 10);
    return 1;
}

static void refuse_unusable(long k) {
    con_printf(" %ld: No usable path for this copy: nothing done.\n", k);
}

// Index in the group's dir of the copy shown as k, after this action removed the
// copies marked in removed[].
static int32_t current_index(const std::vector<bool> &removed, long k) {
    int32_t index = (int32_t)(k - 1);
    for (long j = 1; j < k; j++)
        if (removed[j]) index--;
    return index;
}

int delete_instances(struct dup_group *g, struct run_rec *run, const char *list) {
    uint16_t *flags = &run->options.flags;
    int32_t listed = g->count;  // the numbers refer to this listing
    std::vector<bool> removed((size_t)listed + 1);
    const char *rest = list;
    long k;
    int r;

    if (*flags & OPT_TEST) con_puts(" Testing mode: No deletions will be performed...\n");
    while ((r = list_next(&rest, &k)) >= 0) {
        if (r == 0) continue;
        if (k < 1 || k > listed || removed[k]) {
            con_printf(" %ld: Invalid instance number.\n", k);
            continue;
        }
        int32_t index = current_index(removed, k);
        std::string path_text;
        if (instance_path(g, index + 1, &path_text) != 0) {
            refuse_unusable(k);
            continue;
        }
        const char *path = path_text.c_str();
        con_printf(" Delete %s.\n", path);
        if (!(*flags & OPT_TEST) && (*flags & OPT_CONFIRM) && !confirm_sure()) {
            con_printf(" %s not deleted.\n", path);
            continue;
        }
        // A break during the deletion waits for its report and log line.
        brk_hold();
        struct dos_listed copy = listed_copy(g, index + 1, path_text);
        // which host file goes, for the log, while it is there to tell
        std::string host;
        if (strchr(path, '~') == nullptr || dos_host_path_listed(copy.dir, path, &host) != 1)
            host.clear();
        // test mode makes every check of the deletion, so that what would
        // fail is reported as the failure it would be, not as done
        int failed =
            (*flags & OPT_TEST) ? dos_delete_listed_check(&copy) : dos_delete_listed(&copy);
        if (failed != 0) {
            dos_perror(path);
            brk_release();
            continue;
        }
        con_printf(" %s deleted.\n", path);
        if ((*flags & OPT_LOG) && log_action(flags, LOG_DELETE, path, "", host.c_str()) != 0) {
            brk_release();
            return -1;
        }
        drop_copy(g, index);
        removed[k] = true;
        brk_release();
    }
    press_any_key();
    return 0;
}

// Overwrite copy k with the source: 0 when it was done (or test mode,
// having made all its checks, reports it as done), -1 after the error has
// been reported under the path of the copy that failed.  The copy is the
// platform's, not a command line's, so no path is too long for it.  Done,
// copy k is the new file.
static int update_one(uint16_t flags, struct dup_group *g, int32_t source, const std::string &src,
                      int32_t k, const std::string &dst) {
    struct dos_listed from = listed_copy(g, source, src), to = listed_copy(g, k, dst);
    int src_failed = 0;
    int r = (flags & OPT_TEST) ? dos_copy_listed_check(&from, &to, &src_failed)
                               : dos_copy_listed(&from, &to, &g->shown[k - 1], &src_failed);
    if (r == 0) return 0;
    // "Updated" would report success; the copy that failed is named.
    dos_perror(src_failed ? src.c_str() : dst.c_str());
    return -1;
}

void update_instances(struct dup_group *g, const struct run_rec *run, const char *list,
                      int32_t source) {
    uint16_t flags = run->options.flags;
    std::string src;
    const char *rest = list;
    long k;
    int r;

    if (flags & OPT_TEST) con_puts(" Test mode: No updates will actually be performed...\n");
    if (source < 1 || source > g->count) {
        con_printf(" You must select a file between 1 and %d.\n", g->count);
        press_any_key();
        return;
    }
    if (instance_path(g, source, &src) != 0) {
        refuse_unusable(source);
        press_any_key();
        return;
    }
    con_printf(" Updating according to %s.\n", src.c_str());
    while ((r = list_next(&rest, &k)) >= 0) {
        if (r == 0) continue;
        if (k == source) {
            con_puts(" You cannot update the file by itself!\n");
            continue;
        }
        if (k < 1 || k > g->count) {
            con_printf(" %ld: Invalid instance number.\n", k);
            continue;
        }
        std::string dst;
        if (instance_path(g, (int32_t)k, &dst) != 0) {
            refuse_unusable(k);
            continue;
        }
        // A break during the copy cuts it short (the destination keeps
        // its contents) and waits for the report of what became of it.
        brk_hold();
        if (update_one(flags, g, source, src, (int32_t)k, dst) == 0)
            con_printf(" Updated %s.\n", dst.c_str());
        brk_release();
    }
    press_any_key();
}

// Rename or move copy number: 0 when done (or test mode, having made all
// its checks, reports it as done), -1 after the error has been reported.
// The platform checks the new name (8.3, same drive, not existing); a copy
// that is no longer the one listed is reported under its own path, every
// other failure under the new name.
static int rename_one(uint16_t flags, const struct dup_group *g, int32_t number,
                      const std::string &old_path, const char *new_name) {
    // A new name without a leading backslash is taken from the root; if the
    // root cannot be entered it would land somewhere the user did not mean.
    // Test mode enters it too, to check the name the rename would take:
    // the current directory is the run's, not the disk's, and a rename
    // leaves it at the root as well.
    if (dos_chdir("\\") != 0) {
        dos_perror("\\");
        return -1;
    }
    struct dos_listed copy = listed_copy(g, number, old_path);
    int r = (flags & OPT_TEST) ? dos_rename_listed_check(&copy, new_name)
                               : dos_rename_listed(&copy, new_name);
    if (r != 0) {
        dos_perror(errno == DOS_ECHANGED ? old_path.c_str() : new_name);
        return -1;
    }
    return 0;
}

int rename_instance(struct dup_group *g, struct run_rec *run, int32_t number) {
    uint16_t *flags = &run->options.flags;
    std::string old_path;
    char new_name[NEW_NAME_MAX + 1];

    if (*flags & OPT_TEST) con_puts(" Test mode: no renaming will actually be performed...\n");
    if (number < 1 || number > g->count) {
        con_printf(" You must enter a file between 1 and %d.\n", g->count);
        press_any_key();
        return 0;
    }
    if (instance_path(g, number, &old_path) != 0) {
        refuse_unusable(number);
        press_any_key();
        return 0;
    }
    const char *old_name = old_path.c_str();
    con_puts(" New name (including path) ? ");
    int n = con_read_word(new_name, sizeof new_name);
    if (n < 0 && con_answer_refused()) {
        // "New Name.txt" at a terminal: no name of one word, and its first
        // word alone is not what the user asked for.
        con_puts(" More than one word: nothing done.\n");
    } else if (n < 0) {
        // Refused rather than cut: a cut name would be another name.
        con_puts(" New name too long: nothing renamed.\n");
    } else if (n > 0) {
        // A break during the rename waits for its log line and report.
        brk_hold();
        // the host paths of both names, for the log: the old one while it
        // is there to tell
        std::string from, to, hosts;
        int from_aliased = dos_host_path_listed(g->dir[number - 1], old_name, &from);
        if (rename_one(*flags, g, number, old_path, new_name) == 0) {
            // in test mode the new name is not there to tell
            int to_aliased = (*flags & OPT_TEST) ? -1 : dos_host_path(new_name, &to);
            if (from_aliased >= 0 && to_aliased >= 0 && (from_aliased == 1 || to_aliased == 1))
                hosts = from + " -> " + to;
            if ((*flags & OPT_LOG) &&
                log_action(flags, LOG_RENAME, old_name, new_name, hosts.c_str()) != 0) {
                brk_release();
                return -1;
            }
            drop_copy(g, number - 1);
            con_printf(" Renamed %s to %s.\n", old_name, new_name);
        }
        brk_release();
    }
    press_any_key();
    return 0;
}
