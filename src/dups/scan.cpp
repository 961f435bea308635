/*
 * scan.cpp - the name scan of the duplicates command: the walk's callbacks
 * that fill dir_table with every directory's path and the spool file with
 * one name record per file, and the one-line status display.
 */
#include "dups/dups.h"
#include "log/log.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

char **dir_table = nullptr;
int16_t dir_count = 0;

/* The table grows by doubling from this size up to DIR_TABLE_MAX. */
enum { DIR_TABLE_FIRST = 256 };
static int32_t dir_capacity = 0;

/* Records waiting to be written, SPOOL_BLOCK at a time. */
static unsigned char spool_records[SPOOL_BLOCK][NAME_RECORD_SIZE];
static int16_t spool_count = 0;

/* The status line: the path shown last and its length.  The length
 * starts far above any path so that the first line is filled to the full
 * 64-character field. */
enum { STATUS_FIELD = 64, STATUS_LEN_START = 10000 };
static char status_path[DOS_PATH_MAX + 1];
static uint16_t status_len = STATUS_LEN_START;

/* 1 while the walk is in the directory that holds the run's log. */
static int in_log_dir = 0;

static const char too_many_dirs[] =
    "\n UNTWINE - ERROR: More than 32767 directories; the tree is too large.\n";

void scan_reset(void)
{
    free_dir_table();
    memset(spool_records, 0, sizeof spool_records);
    spool_count = 0;
    status_path[0] = '\0';
    status_len = STATUS_LEN_START;
    in_log_dir = 0;
}

void free_dir_table(void)
{
    for (int16_t i = 0; i < dir_count; i++)
        dos_free(dir_table[i]);
    dos_free(dir_table);
    /* Emptied rather than left dangling: nothing can reach a freed path. */
    dir_table = nullptr;
    dir_count = 0;
    dir_capacity = 0;
}

/* Room for one more entry: 0, or -1 after reporting the lack of memory. */
static int grow_dir_table(void)
{
    if (dir_count < dir_capacity)
        return 0;
    int32_t cap = dir_capacity == 0 ? DIR_TABLE_FIRST : dir_capacity * 2;
    if (cap > DIR_TABLE_MAX)
        cap = DIR_TABLE_MAX;
    char **grown = (char **)dos_alloc((size_t)cap * sizeof *grown);
    if (grown == nullptr) {
        dos_perror("untwine");
        return -1;
    }
    if (dir_count > 0)
        memcpy(grown, dir_table, (size_t)dir_count * sizeof *grown);
    dos_free(dir_table);
    dir_table = grown;
    dir_capacity = cap;
    return 0;
}

/* A copy of exactly the path's length; nullptr (reported) when there is
 * no memory for it.  Its files still carry the index, and the group side
 * never uses an empty entry as a path. */
static char *copy_path(const char *path)
{
    size_t len = strlen(path);
    char *copy = (char *)dos_alloc(len + 1);

    if (copy == nullptr) {
        dos_perror("untwine");
        return nullptr;
    }
    memcpy(copy, path, len + 1);
    return copy;
}

/*
 * " Now searching <path>", spaces over what is left of a longer path shown
 * before, and a carriage return so the next line overwrites this one.
 * While paths are at most 64 characters the fill never takes the path
 * field past 64.  The start value of status_len only means "fill the
 * field": a first path longer than 64 characters gets no spaces rather
 * than thousands of them, as nothing was shown before it.
 */
static void show_status(const char *path)
{
    /* the text, at most a field of spaces, the carriage return */
    char line[sizeof " Now searching " + DOS_PATH_MAX + STATUS_FIELD + 1];

    size_t len = strnlen(path, sizeof status_path - 1);  /* cut as the field is */
    memcpy(status_path, path, len);
    status_path[len] = '\0';
    size_t fill = 0;
    size_t before = status_len == STATUS_LEN_START ? (size_t)STATUS_FIELD : status_len;
    if (len < before) {
        fill = before - len;
        if (len <= STATUS_FIELD && fill > STATUS_FIELD - len)
            fill = STATUS_FIELD - len;
    }
    /* built by hand: this runs once per directory of the tree */
    static const char head[] = " Now searching ";
    size_t at = sizeof head - 1;
    memcpy(line, head, at);
    memcpy(line + at, status_path, len);
    at += len;
    if (fill > sizeof line - at - 2)
        fill = sizeof line - at - 2;  /* never past the line and its "\r" */
    memset(line + at, ' ', fill);
    at += fill;
    line[at++] = '\r';
    line[at] = '\0';
    con_puts(line);  /* one write per line, not one per space */
    status_len = (uint16_t)len;
}

int16_t scan_dir_callback(const char *path)
{
    /* One more directory would get an index the 16-bit record field
     * cannot carry: stop before any record could name a wrong one. */
    if (dir_count >= DIR_TABLE_MAX) {
        con_puts(too_many_dirs);
        return -1;
    }
    if (grow_dir_table() != 0)
        return -1;
    dir_table[dir_count] = copy_path(path);
    dir_count++;
    in_log_dir = log_lies_in(path);
    show_status(path);
    return 0;
}

int16_t flush_spool(void)
{
    FILE *f = work_files[WORK_SPOOL].stream;

    if (spool_count == 0)
        return 0;
    /* Flushed block by block, so a full disk shows at the block that did
     * not fit and never leaves a silently cut spool file to be sorted. */
    if (dos_write(spool_records, NAME_RECORD_SIZE, (size_t)spool_count, f) !=
            (size_t)spool_count ||
        dos_flush(f) != 0) {
        dos_perror(SPOOL_FILE_NAME);
        return -1;
    }
    spool_count = 0;
    return 0;
}

int16_t scan_file_callback(const char *name)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    /* Work files are never recorded, in whatever directory they lie; the
     * run file is an ordinary name here. */
    if (strcmp(name, SPOOL_FILE_NAME) == 0 || strcmp(name, SORTED_FILE_NAME) == 0)
        return 0;
    /* Nor is the log this run writes: deleted or overwritten, it would
     * lose the record of the run itself. */
    if (in_log_dir && strcmp(name, log_name) == 0)
        return 0;
    /* The walk reports a directory's files right after the directory, so
     * the last entry is the one that holds this file. */
    record_set(spool_records[spool_count], name, (int16_t)(dir_count - 1));
    spool_count++;
    if (spool_count == SPOOL_BLOCK)
        return flush_spool();
    return 0;
}
