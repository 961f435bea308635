/*
 * records.cpp - the name record of the spool and sorted files: a
 * NUL-terminated 8.3 name in 13 bytes, then the directory index, as a
 * 16-bit little-endian number in the 15-byte records, or a 32-bit one in
 * the wide records of a tree with more directories than 16 bits number.
 */
#include "dups/dups.h"
#include "platform/platform.h"

#include <cstring>

static int check_wide_record(const unsigned char *rec);

const struct record_format narrow_records = {NAME_RECORD_SIZE, compare_records, check_record};
const struct record_format wide_records = {WIDE_RECORD_SIZE, compare_wide_records,
                                           check_wide_record};

int32_t record_index(const unsigned char *rec, size_t size) {
    const unsigned char *p = rec + NAME_FIELD;

    if (size != WIDE_RECORD_SIZE) return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                     ((uint32_t)p[3] << 24));
}

int16_t record_dir_index(const unsigned char *rec) {
    return (int16_t)record_index(rec, NAME_RECORD_SIZE);
}

/*
 * Only the name and its terminator are written: the bytes after the NUL
 * keep whatever the slot held before, as every reader stops at the NUL.
 * A name longer than an 8.3 name cannot come from the directory search;
 * it is cut to 12 characters so the terminator always lies in the field.
 */
void record_put(unsigned char *rec, size_t size, const char *name, int32_t dir_index) {
    size_t len = strnlen(name, NAME_FIELD - 1);
    uint32_t d = (uint32_t)dir_index;

    memcpy(rec, name, len);
    rec[len] = '\0';
    for (size_t i = NAME_FIELD; i < size; i++, d >>= 8) rec[i] = (unsigned char)(d & 0xff);
}

void record_set(unsigned char *rec, const char *name, int16_t dir_index) {
    record_put(rec, NAME_RECORD_SIZE, name, dir_index);
}

static int check_sized(const unsigned char *rec, size_t size) {
    const char *name = (const char *)rec;
    size_t len = strnlen(name, NAME_FIELD);
    int32_t dir = record_index(rec, size);

    if (len == NAME_FIELD || !dos_valid_name(name)) return -1;
    for (size_t i = 0; i < len; i++) {
        if (name[i] >= 'a' && name[i] <= 'z') return -1; /* the search gives upper case only */
    }
    return dir >= 0 && dir < dir_count ? 0 : -1;
}

int check_record(const unsigned char *rec) { return check_sized(rec, NAME_RECORD_SIZE); }

static int check_wide_record(const unsigned char *rec) {
    return check_sized(rec, WIDE_RECORD_SIZE);
}

void report_bad_record(const char *file_name, long number) {
    con_eprintf(" UNTWINE Error - %s: record %ld is not one this run wrote.\n", file_name, number);
}
