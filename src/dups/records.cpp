/*
 * records.cpp - the 15-byte name record of the spool and sorted files:
 * a NUL-terminated 8.3 name in 13 bytes, then the directory index as a
 * 16-bit little-endian number.
 */
#include "dups/dups.h"
#include "platform/platform.h"

#include <cstring>

int16_t record_dir_index(const unsigned char *rec)
{
    return (int16_t)(uint16_t)(rec[NAME_FIELD] | (rec[NAME_FIELD + 1] << 8));
}

/*
 * Only the name and its terminator are written: the bytes after the NUL
 * keep whatever the slot held before, as every reader stops at the NUL.
 * A name longer than an 8.3 name cannot come from the directory search;
 * it is cut to 12 characters so the terminator always lies in the field.
 */
void record_set(unsigned char *rec, const char *name, int16_t dir_index)
{
    size_t len = strnlen(name, NAME_FIELD - 1);

    memcpy(rec, name, len);
    rec[len] = '\0';
    rec[NAME_FIELD] = (unsigned char)((uint16_t)dir_index & 0xff);
    rec[NAME_FIELD + 1] = (unsigned char)((uint16_t)dir_index >> 8);
}

int check_record(const unsigned char *rec)
{
    const char *name = (const char *)rec;
    size_t len = strnlen(name, NAME_FIELD);
    int16_t dir = record_dir_index(rec);

    if (len == NAME_FIELD || !dos_valid_name(name))
        return -1;
    for (size_t i = 0; i < len; i++) {
        if (name[i] >= 'a' && name[i] <= 'z')
            return -1;  /* the search gives upper case only */
    }
    return dir >= 0 && dir < dir_count ? 0 : -1;
}

void report_bad_record(const char *file_name, long number)
{
    con_eprintf(" UNTWINE Error - %s: record %ld is not one this run wrote.\n",
                file_name, number);
}
