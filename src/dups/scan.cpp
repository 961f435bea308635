/*
 * scan.cpp - the name scan of the duplicates command: the walk's callbacks
 * that fill dir_table with every directory's path and the spool file with
 * one name record per file, and the one-line status display.
 */
#include "dups/dups.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

char **dir_table = nullptr;
int32_t dir_count = 0;

/* The table grows by doubling from this size, as far as memory goes. */
enum { DIR_TABLE_FIRST = 256 };
static int32_t dir_capacity = 0;

/* Records waiting to be written, SPOOL_BLOCK at a time, spool_size bytes
 * each: slot i starts at i * spool_size, so 15-byte blocks lie exactly as
 * an array of 15-byte records would. */
static unsigned char spool_records[(size_t)SPOOL_BLOCK * WIDE_RECORD_SIZE];
static int16_t spool_count = 0;
static size_t spool_size = NAME_RECORD_SIZE;
/* Records written to the spool file so far, and how many of them were
 * written narrow before the switch to wide records (0: no switch). */
static int64_t spool_written = 0;
static int64_t narrow_written = 0;

/* The status line: the length of the path shown last.  Until a path has
 * been shown it is "more than any", so the first line is filled to the
 * full 64-character field. */
enum { STATUS_FIELD = 64 };
static const size_t STATUS_NONE = SIZE_MAX;
static size_t status_len = STATUS_NONE;

static const char status_head[] = " Now searching ";
enum { STATUS_HEAD = sizeof status_head - 1 };

void scan_reset(void) {
    free_dir_table();
    memset(spool_records, 0, sizeof spool_records);
    spool_count = 0;
    spool_size = NAME_RECORD_SIZE;
    spool_written = 0;
    narrow_written = 0;
    status_len = STATUS_NONE;
}

void free_dir_table(void) {
    for (int32_t i = 0; i < dir_count; i++) dos_free(dir_table[i]);
    dos_free(dir_table);
    /* Emptied rather than left dangling: nothing can reach a freed path. */
    dir_table = nullptr;
    dir_count = 0;
    dir_capacity = 0;
}

/* Room for one more entry: 0, or -1 after reporting the lack of memory. */
static int grow_dir_table(void) {
    if (dir_count < dir_capacity) return 0;
    /* a 32-bit index numbers no more: past that, as short of memory */
    int64_t cap = dir_capacity == 0 ? (int64_t)DIR_TABLE_FIRST : (int64_t)dir_capacity * 2;
    if (cap > INT32_MAX) cap = INT32_MAX;
    char **grown = cap > dir_count ? (char **)dos_alloc((size_t)cap * sizeof *grown) : nullptr;
    if (grown == nullptr) {
        errno = ENOMEM;
        dos_perror("untwine");
        return -1;
    }
    if (dir_count > 0) memcpy(grown, dir_table, (size_t)dir_count * sizeof *grown);
    dos_free(dir_table);
    dir_table = grown;
    dir_capacity = (int32_t)cap;
    return 0;
}

/* A copy of exactly the path's length; nullptr (reported) when there is
 * no memory for it.  Its files still carry the index, and the group side
 * never uses an empty entry as a path. */
static char *copy_path(const char *path) {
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
void status_shown(const char *path, int width, std::string *out) {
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
 * Spaces over what is left of a longer path shown before.  Off a terminal
 * the bytes are DOS's: while paths are at most 64 characters the fill
 * never takes the path field past 64.  On a terminal, which may be far
 * wider, they cover all of the path before, or the line would keep its
 * tail past the 64th place; and they never pass the screen's edge (it may
 * have narrowed since), so the line is never wrapped.  A first path gets
 * the full 64-character field; one longer than that gets no spaces rather
 * than thousands of them, as nothing was shown before it.
 */
size_t status_fill(size_t len, size_t before, int width) {
    if (before == STATUS_NONE) before = STATUS_FIELD;
    size_t fill = len < before ? before - len : 0;
    if (width <= 0 && len <= STATUS_FIELD && fill > STATUS_FIELD - len) fill = STATUS_FIELD - len;
    if (width > 0 && STATUS_HEAD + len + fill > (size_t)width)
        fill = (size_t)width > STATUS_HEAD + len ? (size_t)width - STATUS_HEAD - len : 0;
    return fill;
}

/*
 * " Now searching <path>", the fill (status_fill), and a carriage return
 * so the next line overwrites this one.  On a terminal the path is
 * shortened to the screen (status_shown).
 */
static void show_status(const char *path) {
    /* kept from line to line: its room is reused, not allocated again */
    static std::string shown, line;
    int width = con_width();

    status_shown(path, width, &shown);
    size_t len = shown.size();
    size_t fill = status_fill(len, status_len, width);
    line.assign(status_head, STATUS_HEAD);
    line.append(shown);
    line.append(fill, ' ');
    line.push_back('\r');
    con_puts(line.c_str()); /* one write per line, not one per space */
    status_len = len;
}

/* A byte position of the spool file for the platform's 32-bit seek; -1
 * when the file has grown past its reach. */
static int32_t spool_position(int64_t records, size_t size) {
    int64_t pos = records * (int64_t)size;
    return pos > INT32_MAX ? -1 : (int32_t)pos;
}

/*
 * The directory after the last that a 16-bit index numbers: from now on
 * records are wide.  The records written so far stay narrow for now, and
 * the wide ones start where they will lie once those are widened, so that
 * finish_spool rewrites them just once, when the walk no longer needs the
 * current directory.  0, or -1 after reporting the failure.
 */
static int switch_to_wide(void) {
    struct dos_file *f = work_files[WORK_SPOOL].stream;

    if (flush_spool() != 0) return -1;
    narrow_written = spool_written;
    int32_t at = spool_position(narrow_written, WIDE_RECORD_SIZE);
    if (at < 0 || dos_seek(f, at) != 0) {
        if (at < 0) errno = EFBIG;
        dos_perror(SPOOL_FILE_NAME);
        return -1;
    }
    spool_size = WIDE_RECORD_SIZE;
    return 0;
}

const struct record_format *spool_format(void) {
    return spool_size == WIDE_RECORD_SIZE ? &wide_records : &narrow_records;
}

/* Widens records first..first+n-1 of the spool file read through in, in
 * place through out; n is at most WIDEN_BLOCK.  0 or -1. */
enum { WIDEN_BLOCK = 256 };
static int widen_block(struct dos_file *in, struct dos_file *out, int64_t first, size_t n) {
    unsigned char narrow[(size_t)WIDEN_BLOCK * NAME_RECORD_SIZE];
    unsigned char wide[(size_t)WIDEN_BLOCK * WIDE_RECORD_SIZE];

    if (dos_seek(in, spool_position(first, NAME_RECORD_SIZE)) != 0 ||
        dos_read(narrow, NAME_RECORD_SIZE, n, in) != n)
        return -1;
    for (size_t i = 0; i < n; i++) {
        const unsigned char *from = narrow + i * NAME_RECORD_SIZE;
        unsigned char *to = wide + i * WIDE_RECORD_SIZE;
        memcpy(to, from, NAME_FIELD); /* the tail after the NUL as well */
        record_put(to, WIDE_RECORD_SIZE, (const char *)from, record_index(from, NAME_RECORD_SIZE));
    }
    if (dos_seek(out, spool_position(first, WIDE_RECORD_SIZE)) != 0 ||
        dos_write(wide, WIDE_RECORD_SIZE, n, out) != n)
        return -1;
    return 0;
}

/*
 * Record i moves from 15 i to 17 i.  Going from the last record to the
 * first, each block is written at or above where every record not yet
 * read ends, so nothing is overwritten before it has been read.
 */
int finish_spool(void) {
    struct dos_file *out = work_files[WORK_SPOOL].stream;

    if (narrow_written == 0) return 0;
    struct dos_file *in = open_work_reader(WORK_SPOOL);
    if (in == nullptr) return -1;
    int r = 0;
    for (int64_t end = narrow_written; end > 0 && r == 0;) {
        int64_t first = end > WIDEN_BLOCK ? end - WIDEN_BLOCK : 0;
        r = widen_block(in, out, first, (size_t)(end - first));
        end = first;
    }
    dos_close(in);
    if (r != 0 || dos_flush(out) != 0) {
        dos_perror(SPOOL_FILE_NAME);
        return -1;
    }
    narrow_written = 0;
    return 0;
}

int scan_dir_callback(const char *path) {
    if (dir_count == DIR_NARROW_MAX && spool_size == NAME_RECORD_SIZE && switch_to_wide() != 0)
        return -1;
    if (grow_dir_table() != 0) return -1;
    dir_table[dir_count] = copy_path(path);
    /* The platform holds the directory to what it is now, for the
     * actions on its copies; one it cannot hold (no memory) has its
     * copies' actions refused, with that reason. */
    (void)dos_dir_listed(dir_count);
    dir_count++;
    show_status(path);
    return 0;
}

int flush_spool(void) {
    struct dos_file *f = work_files[WORK_SPOOL].stream;

    if (spool_count == 0) return 0;
    /* Flushed block by block, so a full disk shows at the block that did
     * not fit and never leaves a silently cut spool file to be sorted. */
    if (dos_write(spool_records, spool_size, (size_t)spool_count, f) != (size_t)spool_count ||
        dos_flush(f) != 0) {
        dos_perror(SPOOL_FILE_NAME);
        return -1;
    }
    spool_written += spool_count;
    spool_count = 0;
    return 0;
}

int scan_file_callback(const char *name) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    /* Work files are never recorded, in whatever directory they lie; the
     * run file is an ordinary name here.  The run's own files (the log
     * too) never reach here: no search shows them, through any drive. */
    if (strcmp(name, SPOOL_FILE_NAME) == 0 || strcmp(name, SORTED_FILE_NAME) == 0) return 0;
    /* The walk reports a directory's files right after the directory, so
     * the last entry is the one that holds this file. */
    record_put(spool_records + (size_t)spool_count * spool_size, spool_size, name, dir_count - 1);
    spool_count++;
    if (spool_count == SPOOL_BLOCK) return flush_spool();
    return 0;
}
