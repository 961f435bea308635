// groups.cpp - the current duplicate group, and the reader that turns the
// sorted file of name records into groups and hands each to the dialogue.
#include "dups/dups.h"
#include "platform/platform.h"

#include <cstring>

// A record's name, terminated even when a damaged file left no NUL in it.
static void record_name(const unsigned char *rec, char out[NAME_FIELD]) {
    memcpy(out, rec, NAME_FIELD - 1);
    out[NAME_FIELD - 1] = '\0';
}

// A name with more than GROUP_MAX records is presented in parts of
// GROUP_MAX (records 101..200 form the next part, and so on), so that every
// copy reaches the user.  Every part of such a name is presented, even a
// last part of a single copy: that copy is still a duplicate of the copies
// listed before it.  A name found once is dropped as always.
static void present_group(struct dup_group *g, struct run_rec *run, int continued) {
    if (g->count >= 2 || (continued && g->count >= 1)) group_dialogue(g, run);
}

// A record the scan cannot have written, or a second record of a copy the
// group holds already (which would offer a file as its own duplicate).
static int bad_record(const struct dup_group *g, const struct record_format *fmt,
                      const unsigned char *rec) {
    if (fmt->check(rec) != 0) return 1;
    int32_t dir = record_index(rec, fmt->size);
    for (int16_t i = 0; i < g->count; i++)
        if (g->dir[i] == dir && strcmp((const char *)rec, g->name) == 0) return 1;
    return 0;
}

static void close_sorted(struct dos_file *f) {
    dos_close(f);
    work_files[WORK_SORTED].stream = nullptr;
}

int read_groups(struct dup_group *g, struct run_rec *run, const struct record_format *fmt) {
    unsigned char rec[WIDE_RECORD_SIZE];
    char name[NAME_FIELD];
    int continued = 0;  // the group being filled is a further part
    struct dos_file *f;

    g->stop = GROUP_GO_ON;
    g->count = 0;
    f = open_work_file(WORK_SORTED, "rb");
    if (f == nullptr) {
        con_printf(" UNTWINE - ERROR: Unable to open %s for input.\n",
                   SORTED_FILE_NAME);
        return -1;
    }
    // A failed or partial read ends the file like its end does; a bad
    // record ends the command.
    for (long number = 1; dos_read(rec, fmt->size, 1, f) == 1; number++) {
        if (bad_record(g, fmt, rec)) {
            report_bad_record(SORTED_FILE_NAME, number);
            close_sorted(f);
            return -1;
        }
        record_name(rec, name);
        if (g->count > 0 && (strcmp(name, g->name) != 0 || g->count == GROUP_MAX)) {
            int same = strcmp(name, g->name) == 0;
            present_group(g, run, continued);
            g->count = 0;
            continued = same;
            if (g->stop == GROUP_QUIT) break;
        }
        if (g->count == 0) memcpy(g->name, name, NAME_FIELD);
        g->dir[g->count++] = record_index(rec, fmt->size);
    }
    if (g->stop != GROUP_QUIT) present_group(g, run, continued);
    close_sorted(f);
    return g->stop == GROUP_QUIT ? GROUP_QUIT : 0;
}
