/*
 * sort.cpp - external merge sort of a file of 15-byte records: runs as
 * long as one work buffer allows are sorted in memory and appended to the
 * run file, then all runs are merged in a single pass into the output.
 *
 * Every stream the sort opens is put in sort_in_file or sort_out_file at
 * once, so the exit routine can close whatever a break or a failure left
 * open; whoever closes a stream empties its slot.
 */
#include "dups/dups.h"
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

FILE *sort_in_file = nullptr;
FILE *sort_out_file = nullptr;

enum {
    REC = NAME_RECORD_SIZE,
    RUN_SLOTS = 50,          /* run starts and the end of the run file */
    MAX_RUNS = RUN_SLOTS - 1,
    BUFFER_FIRST = 51200,    /* the largest block the data segment allows */
    BUFFER_STEP = 4096,
    BUFFER_TRIES = 13,       /* 51200 down to 2048 */
    MERGE_SLACK = 100,       /* records each merge buffer gives up */
    OUT_NAME_SIZE = 14
};

static const char no_memory[] = "UNTWINE: Insufficient memory.\n";
static const char no_merge_memory[] = "UNTWINE: Insufficient memory\n";

struct sort_context {
    unsigned char *buffer;
    int16_t run_records;
    uint16_t buffer_size;
    FILE *in_stream;
    FILE *out_stream;
    int32_t run_offsets[RUN_SLOTS];
    record_compare_fn compare;
    record_check_fn check;   /* nullptr: records are not checked */
    const char *in_name;
    int32_t records_read;    /* from the input, for the number of a bad one */
    int16_t run_count;
    char out_name[OUT_NAME_SIZE];
};

struct merge_buffer {
    unsigned char *records;
    int16_t next;      /* run: next record to take, -1 at its end; output: filled */
    int16_t count;     /* run: records loaded; output: k */
    int16_t capacity;
    int32_t run_position;
    int32_t run_end;
};

/* ---- streams ------------------------------------------------------------ */

static FILE *open_in(struct sort_context *c, const char *name)
{
    c->in_stream = open_own_file(name, "rb");
    if (c->in_stream != nullptr)
        sort_in_file = c->in_stream;
    return c->in_stream;
}

static FILE *open_out(struct sort_context *c, const char *name)
{
    c->out_stream = open_own_file(name, "wb");
    if (c->out_stream != nullptr)
        sort_out_file = c->out_stream;
    return c->out_stream;
}

static int close_in(struct sort_context *c)
{
    int r = dos_close(c->in_stream);

    sort_in_file = nullptr;
    c->in_stream = nullptr;
    return r;
}

/* The close of a written file is checked: its last buffered records only
 * reach the disk now, and a file cut short must not count as sorted. */
static int close_out(struct sort_context *c)
{
    int r = dos_close(c->out_stream);

    sort_out_file = nullptr;
    c->out_stream = nullptr;
    return r;
}

void close_sort_files(void)
{
    if (sort_in_file != nullptr) {
        dos_close(sort_in_file);
        sort_in_file = nullptr;
    }
    if (sort_out_file != nullptr) {
        dos_close(sort_out_file);
        sort_out_file = nullptr;
    }
}

/* ---- comparison --------------------------------------------------------- */

/* Names in unsigned byte order (never past the 13-byte field), then the
 * higher directory index first. */
int compare_records(const void *a, const void *b)
{
    const unsigned char *ra = (const unsigned char *)a;
    const unsigned char *rb = (const unsigned char *)b;

    for (int i = 0; i < NAME_FIELD; i++) {
        if (ra[i] != rb[i])
            return ra[i] < rb[i] ? -1 : 1;
        if (ra[i] == '\0')
            break;
    }
    /* in int, so no pair of 16-bit indices can overflow */
    return (int)record_dir_index(rb) - (int)record_dir_index(ra);
}

/* ---- records read back --------------------------------------------------- */

/* n records read from the file name, the first of them record number
 * first + 1 there: each must be one that was written (see check). */
static int check_records(const struct sort_context *c, const char *name, int32_t first,
                         const unsigned char *recs, size_t n)
{
    if (c->check == nullptr)
        return 0;
    for (size_t i = 0; i < n; i++) {
        if (c->check(recs + i * REC) != 0) {
            report_bad_record(name, (long)first + (long)i + 1);
            return -1;
        }
    }
    return 0;
}

/* ---- run phase ---------------------------------------------------------- */

/* The largest work buffer of the ladder that can be had; 0 or -1. */
static int alloc_sort_buffer(struct sort_context *c)
{
    for (int i = 0; i < BUFFER_TRIES; i++) {
        uint16_t size = (uint16_t)(BUFFER_FIRST - BUFFER_STEP * i);
        c->buffer = (unsigned char *)dos_alloc(size);
        if (c->buffer != nullptr) {
            c->buffer_size = size;
            return 0;
        }
    }
    return -1;
}

/* Reads, sorts and appends one run; no records read makes no run. */
static int make_run(struct sort_context *c)
{
    size_t want = (size_t)c->run_records;
    size_t n = dos_read(c->buffer, REC, want, c->in_stream);

    /* A short read is the end of the input unless the stream reports an
     * error: then the records after it would be lost, so the sort fails
     * rather than sorting part of the file. */
    if (n < want && ferror(c->in_stream))
        return -1;
    if (n == 0)
        return 0;
    if (check_records(c, c->in_name, c->records_read, c->buffer, n) != 0)
        return -1;
    c->records_read += (int32_t)n;
    /* A 50th run would leave no entry for the end of the run file; such
     * an input can never be merged (every buffer size gives no room per
     * run long before 49 runs), so it fails as a merge without memory
     * would, before anything of that run is written. */
    if (c->run_count >= MAX_RUNS) {
        con_puts(no_merge_memory);
        return -1;
    }
    int32_t start = dos_tell(c->out_stream);
    if (start < 0)
        return -1;
    c->run_offsets[c->run_count] = start;
    qsort(c->buffer, n, REC, c->compare);
    if (dos_write(c->buffer, REC, n, c->out_stream) < n)
        return -1;
    c->run_count++;
    return 0;
}

/* ---- merge -------------------------------------------------------------- */

/* Loads the next records of one run: 0 when some were loaded, 1 when the
 * run is at its end, -1 on failure. */
static int refill_run(struct sort_context *c, struct merge_buffer *m)
{
    int32_t remaining = (m->run_end - m->run_position) / REC;
    int32_t want = m->capacity < remaining ? m->capacity : remaining;

    if (m->run_position == m->run_end || remaining <= 0) {
        m->next = -1;
        return 1;
    }
    /* The runs' reads interleave, so every refill seeks first. */
    if (dos_seek(c->in_stream, m->run_position) != 0)
        return -1;
    size_t got = dos_read(m->records, REC, (size_t)want, c->in_stream);
    int32_t pos = dos_tell(c->in_stream);
    /* The run still has records in the file: a read that delivers none
     * (a damaged or shortened run file) would otherwise end the merge
     * quietly with records missing. */
    if (got == 0 || pos < 0)
        return -1;
    if (check_records(c, RUN_FILE_NAME, m->run_position / REC, m->records, got) != 0)
        return -1;
    m->run_position = pos;
    m->count = (int16_t)got;
    m->next = 0;
    return 0;
}

/* Writes the output buffer when it is full, or, forced, whatever it holds. */
static int flush_merge_output(struct sort_context *c, struct merge_buffer *out,
                              int force)
{
    if (!force && out->next != out->count)
        return 0;
    size_t n = (size_t)(force ? out->next : out->capacity);
    if (n > 0 && dos_write(out->records, REC, n, c->out_stream) < n)
        return -1;
    out->next = 0;
    return 0;
}

static void free_merge_buffers(struct merge_buffer *runs, int16_t n,
                               struct merge_buffer *out)
{
    dos_free(out->records);
    out->records = nullptr;
    for (int16_t i = 0; i < n; i++) {
        dos_free(runs[i].records);
        runs[i].records = nullptr;
    }
}

/* The buffers of the merge, k records each; 0 or -1 (reported). */
static int alloc_merge_buffers(struct sort_context *c, struct merge_buffer *runs,
                               struct merge_buffer *out, int16_t k)
{
    out->records = k < 1 ? nullptr : (unsigned char *)dos_alloc((size_t)k * REC);
    if (out->records == nullptr) {
        con_puts(no_merge_memory);
        return -1;
    }
    out->next = 0;
    out->count = out->capacity = k;
    for (int16_t i = 0; i < c->run_count; i++) {
        struct merge_buffer *m = &runs[i];
        m->records = (unsigned char *)dos_alloc((size_t)k * REC);
        if (m->records == nullptr) {
            con_puts(no_memory);
            free_merge_buffers(runs, i, out);
            return -1;
        }
        m->capacity = m->count = m->next = k;  /* empty: refilled first */
        m->run_position = c->run_offsets[i];
        m->run_end = c->run_offsets[i + 1];
    }
    return 0;
}

/*
 * The selection keeps the runs that still have records in a binary heap
 * ordered by their next record, and among equal records by run number, so
 * that it takes the very record a scan over all runs would (the lowest run
 * wins a tie) in log R comparisons instead of R.  Only the chosen run
 * advances, so only it can need a refill, which then comes right before
 * the next selection, as the scan's refills at the top of each step do.
 */
struct run_heap {
    int16_t runs[RUN_SLOTS];
    int16_t size;
};

static const unsigned char *candidate(const struct merge_buffer *runs, int16_t i)
{
    return runs[i].records + (size_t)runs[i].next * REC;
}

/* 1 when run a's next record is taken before run b's. */
static int run_first(const struct sort_context *c, const struct merge_buffer *runs,
                     int16_t a, int16_t b)
{
    int d = c->compare(candidate(runs, a), candidate(runs, b));
    return d < 0 || (d == 0 && a < b);
}

static void sift_down(const struct sort_context *c, const struct merge_buffer *runs,
                      struct run_heap *h, int16_t at)
{
    for (;;) {
        int16_t best = at;
        int16_t kids[2] = {(int16_t)(2 * at + 1), (int16_t)(2 * at + 2)};
        for (int16_t k : kids)
            if (k < h->size && run_first(c, runs, h->runs[k], h->runs[best]))
                best = k;
        if (best == at)
            return;
        int16_t t = h->runs[at];
        h->runs[at] = h->runs[best];
        h->runs[best] = t;
        at = best;
    }
}

/* One pass over all runs until every one is at its end. */
static int merge_pass(struct sort_context *c, struct merge_buffer *runs,
                      struct merge_buffer *out)
{
    struct run_heap h;

    h.size = 0;
    /* every buffer starts empty: the first refills, in run order */
    for (int16_t i = 0; i < c->run_count; i++) {
        int r = refill_run(c, &runs[i]);
        if (r < 0)
            return -1;
        if (r == 0)
            h.runs[h.size++] = i;
    }
    for (int16_t at = (int16_t)(h.size / 2 - 1); at >= 0; at--)
        sift_down(c, runs, &h, at);
    while (h.size > 0) {
        int16_t i = h.runs[0];
        memcpy(out->records + (size_t)out->next * REC, candidate(runs, i), REC);
        out->next++;
        runs[i].next++;
        if (flush_merge_output(c, out, 0) != 0)
            return -1;
        if (runs[i].next == runs[i].count) {
            int r = refill_run(c, &runs[i]);
            if (r < 0)
                return -1;
            if (r == 1)  /* at its end: the last run takes its place */
                h.runs[0] = h.runs[--h.size];
        }
        sift_down(c, runs, &h, 0);
    }
    return flush_merge_output(c, out, 1);
}

static int merge_runs(struct sort_context *c)
{
    struct merge_buffer runs[RUN_SLOTS];
    struct merge_buffer out;
    /* An even share of the released work buffer, less some slack. */
    int16_t k = (int16_t)((c->buffer_size / REC) / (c->run_count + 1) - MERGE_SLACK);

    if (alloc_merge_buffers(c, runs, &out, k) != 0)
        return -1;
    int r = -1;
    if (open_in(c, RUN_FILE_NAME) != nullptr) {
        if (open_out(c, c->out_name) == nullptr) {
            close_in(c);
        } else if (merge_pass(c, runs, &out) == 0) {
            /* a failed pass leaves both streams for close_sort_files */
            close_in(c);
            r = close_out(c) == 0 ? 0 : -1;
        }
    }
    free_merge_buffers(runs, c->run_count, &out);
    return r;
}

/* ---- the sort ----------------------------------------------------------- */

/* Runs until the input ends, then the end of the run file; 0 or -1.  A
 * failure leaves the input and the run file open in their slots. */
static int run_phase(struct sort_context *c)
{
    while (!feof(c->in_stream)) {
        if (make_run(c) != 0)
            return -1;
    }
    int32_t end = dos_tell(c->out_stream);
    if (end < 0)
        return -1;
    c->run_offsets[c->run_count] = end;
    return 0;
}

int16_t sort_file(const char *in_name, const char *out_name,
                  record_compare_fn compare, record_check_fn check)
{
    struct sort_context c;

    memset(&c, 0, sizeof c);
    if (open_in(&c, in_name) == nullptr)
        return -1;
    if (open_out(&c, RUN_FILE_NAME) == nullptr) {
        close_in(&c);
        return -1;
    }
    if (alloc_sort_buffer(&c) != 0) {
        close_in(&c);
        close_out(&c);
        con_puts(no_memory);
        return -1;
    }
    c.run_count = 0;
    c.run_records = (int16_t)(c.buffer_size / REC - 1);
    c.compare = compare;
    c.check = check;
    c.in_name = in_name;
    if (run_phase(&c) != 0) {
        dos_free(c.buffer);
        return -1;
    }
    dos_free(c.buffer);
    c.buffer = nullptr;
    close_in(&c);
    if (close_out(&c) != 0)
        return -1;

    if (c.run_count == 1)
        return rename_own_file(RUN_FILE_NAME, out_name) == 0 ? 0 : -1;
    /* never cut: a shortened name would be another file */
    int n = snprintf(c.out_name, sizeof c.out_name, "%s", out_name);
    if (n < 0 || (size_t)n >= sizeof c.out_name)
        return -1;
    return merge_runs(&c) == 0 ? 0 : -1;
}
