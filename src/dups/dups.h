/*
 * dups.h - the duplicates command (r): work files, name scan, external
 * sort, duplicate groups, group dialogue and instance actions.
 */
#ifndef UNTWINE_DUPS_H
#define UNTWINE_DUPS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

struct run_rec;

/* ---- work files and name scan ---------------------------------------- */

enum { WORK_SPOOL = 0, WORK_SORTED = 1, WORK_FILES = 2 };

#define SPOOL_FILE_NAME "UNTWINE$.$$$"
#define SORTED_FILE_NAME "UNTWINE$.SRT"
#define RUN_FILE_NAME "UNTWINE$.TMP"
/* The second run file: merge passes alternate between the two. */
#define RUN2_FILE_NAME "UNTWINE$.TM2"

struct work_file {
    const char *file_name;
    struct dos_file *stream; /* nullptr when not open through the table */
};
extern struct work_file work_files[WORK_FILES];

/* 15 bytes on disk: name[13] NUL-terminated, dir_index 16-bit LE.  A tree
 * of more directories than that index numbers gets wide records instead:
 * the same name field, then a 32-bit LE index (17 bytes). */
enum { NAME_RECORD_SIZE = 15, WIDE_RECORD_SIZE = 17, NAME_FIELD = 13 };
/* The index of a record of size bytes (either of the two sizes). */
int32_t record_index(const unsigned char *rec, size_t size);
void record_put(unsigned char *rec, size_t size, const char *name, int32_t dir_index);
/* The same for 15-byte records. */
int16_t record_dir_index(const unsigned char *rec);
void record_set(unsigned char *rec, const char *name, int16_t dir_index);
/* 0 when a record read back can be one the scan wrote: an 8.3 name in
 * upper case, terminated within its field, and a directory index below
 * dir_count; else -1.  What a work file gives back is never trusted. */
int check_record(const unsigned char *rec);
/* The one message for a record that fails check_record (or repeats a
 * copy of its group): record number (from 1) of the file. */
void report_bad_record(const char *file_name, long number);

/* The directories of the scan; the table grows as long as memory lasts.
 * The first DIR_NARROW_MAX of them (the reach of the 16-bit dir_index)
 * are numbered by 15-byte records; the next one makes the scan switch to
 * wide records.  An entry is nullptr when its copy could not be
 * allocated. */
enum { DIR_NARROW_MAX = 32767, SPOOL_BLOCK = 99 };
extern char **dir_table;
extern int32_t dir_count;

/* The run whose start directory holds the work files: run_duplicates
 * sets it, and it must outlive their use.  Until it is set no work file is
 * opened and there is none to remove. */
void work_files_in(const struct run_rec *run);
struct dos_file *open_work_file(int k, const char *mode);
/* A file of the current directory by bare name, as the sort opens them.
 * A work name is the run's own: "wb" creates it so (the spool file also
 * takes the start directory's lock), "rb" opens only the very file the
 * run made.  Other names are opened as any file, but never written
 * through a link or into another's file.  A refusal is reported (one
 * line); nullptr on failure. */
struct dos_file *open_own_file(const char *name, const char *mode);
/* dos_rename of a file opened through open_own_file; a work file keeps
 * its identity under the new name.  0 or -1. */
int rename_own_file(const char *old_name, const char *new_name);
/* Once the spool file is made: the sorted and the run file that an
 * earlier run of this user left are emptied, so this run's exit removes
 * them; any other file of those names stops the command (reported).
 * 0 or -1. */
int claim_work_files(void);
/* A second stream on work file k, reading what has been written through
 * the table's stream, which goes on writing; not kept in the table.
 * nullptr (reported) on failure. */
struct dos_file *open_work_reader(int k);
int delete_work_file(int k);
void close_work_files(void);
int remove_work_files(void);
int scan_dir_callback(const char *path);
int scan_file_callback(const char *name);
/* The path as the status line shows it on a screen of width columns (0:
 * no terminal, the path in full), so the line never wraps. */
void status_shown(const char *path, int width, std::string *out);
/* The spaces after a path of len characters shown where one of before
 * characters was (SIZE_MAX: none yet), on a screen of width columns (0:
 * no terminal): on a terminal they cover all the line before showed. */
size_t status_fill(size_t len, size_t before, int width);
void free_dir_table(void);
/* Writes the records still buffered to the spool file: 0, or -1 after
 * reporting the failed write. */
int flush_spool(void);
/* After the last flush: a spool file that switched to wide records gets
 * the records written before the switch widened in place, so that it
 * holds wide records only.  0, or -1 after reporting the failure. */
int finish_spool(void);
/* Empties dir_table, the record buffer and the status line, as at
 * program start: run_duplicates starts every scan with it. */
void scan_reset(void);
int run_duplicates(struct run_rec *run);

/* ---- external sort ----------------------------------------------------- */

typedef int (*record_compare_fn)(const void *a, const void *b);
typedef int (*record_check_fn)(const unsigned char *rec);

/* How the records of the spool and sorted files are laid out: the scan
 * picks it, the driver hands it to the sort and the group reader. */
struct record_format {
    size_t size;
    record_compare_fn compare;
    record_check_fn check;
};
extern const struct record_format narrow_records;
extern const struct record_format wide_records;
/* The format of the spool file the scan has written. */
const struct record_format *spool_format(void);

extern struct dos_file *sort_in_file;
extern struct dos_file *sort_out_file;

/* With check, every record read from the input and from the run file is
 * checked with it; a bad one is reported and fails the sort.  Records are
 * rec_size bytes long. */
int sort_file(const char *in_name, const char *out_name, record_compare_fn compare,
              record_check_fn check = nullptr, size_t rec_size = NAME_RECORD_SIZE);
int compare_records(const void *a, const void *b);
int compare_wide_records(const void *a, const void *b);
void close_sort_files(void);

/* ---- groups and dialogue ----------------------------------------------- */

enum { LIST_ANSWER_MAX = 255 };

/* What ends the reading of groups: the user quits the command with q, or
 * ends the run after a failed log write. */
enum group_stop { GROUP_GO_ON = 0, GROUP_QUIT = 2 };

/* One name and the directories of its copies, as read_groups fills it and
 * hands it to the dialogue and the actions.  Beside each copy, what it was
 * when the dialogue listed it last: the actions act on nothing else. */
struct dup_group {
    char name[NAME_FIELD] = "";
    /* the host name behind name when name is an alias, else empty */
    std::string host;
    int32_t *dir = nullptr; /* count of them in use, room for room */
    struct dos_file_id *shown = nullptr;
    int32_t count = 0, room = 0;
    enum group_stop stop = GROUP_GO_ON;
};
/* Appends a copy in directory dir, as many as memory holds: 0, or -1
 * without memory for it (the group is as it was). */
int add_copy(struct dup_group *g, int32_t dir);
/* Gives the group's room back; it is empty. */
void free_group(struct dup_group *g);

/* Reads the sorted file, of records laid out as fmt says, into g one name
 * at a time and holds the dialogue on each: 0 at its end, GROUP_QUIT when
 * the user stopped, -1 after reporting a failure. */
int read_groups(struct dup_group *g, struct run_rec *run,
                const struct record_format *fmt = &narrow_records);
void group_dialogue(struct dup_group *g, struct run_rec *run);

/* ---- instance actions --------------------------------------------------- */

enum { ITEM_MAX = 99, NEW_NAME_MAX = 81 };

/* Each ends with the key pause.  Delete and rename log their actions and
 * return 0, or -1 (without the pause) when the user ended the run at a
 * failed log write: the caller stops. */
int delete_instances(struct dup_group *g, struct run_rec *run, const char *list);
void update_instances(struct dup_group *g, const struct run_rec *run, const char *list,
                      int32_t source);
int rename_instance(struct dup_group *g, struct run_rec *run, int32_t number);
/* Returns the rest after the separator, nullptr when this was the last
 * item.  An item longer than ITEM_MAX leaves item empty and sets *too_long
 * (when given) so the caller can refuse it instead of acting on a cut. */
const char *next_list_item(const char *text, char *item, char separator, int *too_long);
void drop_instance(int32_t *list, int32_t *count, int32_t index);
/* Takes the copy at index (0-based) out of g, with what it was shown as. */
void drop_copy(struct dup_group *g, int32_t index);
/* Copy k (1-based) of g as it was listed, for the platform's actions;
 * path must outlive it. */
struct dos_listed listed_copy(const struct dup_group *g, int32_t k, const std::string &path);
/* Full path of copy k (1-based) of g, whatever its length: 0, or -1 with
 * out empty when k is out of range or its directory entry is empty. */
int instance_path(const struct dup_group *g, int32_t k, std::string *out);
/* dir_table path of copy k (1-based) of g, nullptr when k is out of range
 * or its directory entry is empty. */
const char *instance_dir(const struct dup_group *g, int32_t k);

#endif
