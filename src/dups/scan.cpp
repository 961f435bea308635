/*
 * scan.cpp - the name scan of the duplicates command: the walk's callbacks
 * that fill dir_table with every directory's path and the spool file with
 * one name record per file, and the one-line status display.
 */
#include "dups/dups.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

char **dir_table = nullptr;
int16_t dir_count = 0;

/* The table grows by doubling from this size up to DIR_TABLE_MAX. */
enum { DIR_TABLE_FIRST = 256 };
static int32_t dir_capacity = 0;

/* Records waiting to be written, SPOOL_BLOCK at a time. */
static unsigned char spool_records[SPOOL_BLOCK][NAME_RECORD_SIZE];
static int16_t spool_count = 0;

/* The status line: the length of the path shown last.  Until a path has
 * been shown it is "more than any", so the first line is filled to the
 * full 64-character field. */
enum { STATUS_FIELD = 64 };
static const size_t STATUS_NONE = SIZE_MAX;
static size_t status_len = STATUS_NONE;

static const char status_head[] = " Now searching ";
enum { STATUS_HEAD = sizeof status_head - 1 };

static const char too_many_dirs[] =
    "\n UNTWINE - ERROR: More than 32767 directories; the tree is too large.\n";

void scan_reset(void)
{
    free_dir_table();
    memset(spool_records, 0, sizeof spool_records);
    spool_count = 0;
    status_len = STATUS_NONE;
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
 * What the status line shows of a path on a screen of width columns (0:
 * no screen, the path in full).  A path that would make the line wider
 * than the screen keeps its end, after "..." (plain ASCII, which every
 * terminal shows as three columns), from a backslash when one lies in the
 * room: "...\DEEP\DIR".  A screen too narrow for even that gets the
 * path's last character.
 */
void status_shown(const char *path, int width, std::string *out)
{
    static const char dots[] = "...";
    size_t len = strlen(path);
    size_t room = width > STATUS_HEAD ? (size_t)width - STATUS_HEAD : 0;

    if (width <= 0 || len <= room) {
        out->assign(path, len);
        return;
    }
    size_t keep = room > sizeof dots ? room - (sizeof dots - 1) : 1;
    const char *tail = path + len - keep;
    const char *sep = strchr(tail, '\\');
    out->assign(dots);
    out->append(sep != nullptr ? sep : tail);
}

/*
 * " Now searching <path>", spaces over what is left of a longer path shown
 * before, and a carriage return so the next line overwrites this one.
 * While paths are at most 64 characters the fill never takes the path
 * field past 64.  A first path longer than 64 characters gets no spaces
 * rather than thousands of them, as nothing was shown before it.  On a
 * terminal the path is shortened to the screen (status_shown) and the
 * fill never passes its edge either, so the line is never wrapped.
 */
static void show_status(const char *path)
{
    /* kept from line to line: its room is reused, not allocated again */
    static std::string shown, line;
    int width = con_width();

    status_shown(path, width, &shown);
    size_t len = shown.size();
    size_t fill = 0;
    size_t before = status_len == STATUS_NONE ? (size_t)STATUS_FIELD : status_len;
    if (len < before) {
        fill = before - len;
        if (len <= STATUS_FIELD && fill > STATUS_FIELD - len)
            fill = STATUS_FIELD - len;
    }
    /* the screen may have narrowed since the longer path was shown */
    if (width > 0 && STATUS_HEAD + len + fill > (size_t)width)
        fill = (size_t)width > STATUS_HEAD + len ? (size_t)width - STATUS_HEAD - len : 0;
    line.assign(status_head, STATUS_HEAD);
    line.append(shown);
    line.append(fill, ' ');
    line.push_back('\r');
    con_puts(line.c_str());  /* one write per line, not one per space */
    status_len = len;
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
    /* The walk reports a directory's files right after the directory, so
     * the last entry is the one that holds this file. */
    record_set(spool_records[spool_count], name, (int16_t)(dir_count - 1));
    spool_count++;
    if (spool_count == SPOOL_BLOCK)
        return flush_spool();
    return 0;
}
