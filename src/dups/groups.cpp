// groups.cpp - the current duplicate group, and the reader that turns the
// sorted file of name records into groups and hands each to the dialogue.
#include "dups/dups.h"
#include "platform/platform.h"

#include <cstring>

char group_name[NAME_FIELD];
int32_t inst_dir[GROUP_MAX];
int16_t inst_count;
int16_t group_stop;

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
static void present_group(int continued) {
    if (inst_count >= 2 || (continued && inst_count >= 1)) group_dialog();
}

// A record the scan cannot have written, or a second record of a copy the
// group holds already (which would offer a file as its own duplicate).
static int bad_record(const struct record_format *fmt, const unsigned char *rec) {
    if (fmt->check(rec) != 0) return 1;
    int32_t dir = record_index(rec, fmt->size);
    for (int16_t i = 0; i < inst_count; i++)
        if (inst_dir[i] == dir && strcmp((const char *)rec, group_name) == 0) return 1;
    return 0;
}

static void close_sorted(struct dos_file *f) {
    dos_close(f);
    work_files[WORK_SORTED].stream = nullptr;
}

int16_t read_groups(const struct record_format *fmt) {
    unsigned char rec[WIDE_RECORD_SIZE];
    char name[NAME_FIELD];
    int continued = 0;  // the group being filled is a further part
    struct dos_file *f;

    group_stop = 0;
    inst_count = 0;
    f = open_work_file(WORK_SORTED, "rb");
    if (f == nullptr) {
        con_printf(" UNTWINE - ERROR: Unable to open %s for input.\n",
                   SORTED_FILE_NAME);
        return -1;
    }
    // A failed or partial read ends the file like its end does; a bad
    // record ends the command.
    for (long number = 1; dos_read(rec, fmt->size, 1, f) == 1; number++) {
        if (bad_record(fmt, rec)) {
            report_bad_record(SORTED_FILE_NAME, number);
            close_sorted(f);
            return -1;
        }
        record_name(rec, name);
        if (inst_count > 0 &&
            (strcmp(name, group_name) != 0 || inst_count == GROUP_MAX)) {
            int same = strcmp(name, group_name) == 0;
            present_group(continued);
            inst_count = 0;
            continued = same;
            if (group_stop == 2) break;
        }
        if (inst_count == 0) memcpy(group_name, name, NAME_FIELD);
        inst_dir[inst_count++] = record_index(rec, fmt->size);
    }
    if (group_stop != 2) present_group(continued);
    close_sorted(f);
    return group_stop == 2 ? 2 : 0;
}
