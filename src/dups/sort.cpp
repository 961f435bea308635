/*
 * sort.cpp - external merge sort of a file of fixed-size records: runs as
 * long as one work buffer allows are sorted in memory and appended to the
 * run file, then all runs are merged in a single pass into the output.
 * Runs that are more than one merge of the work buffer takes are merged in
 * passes: groups of runs into longer runs in the other run file, until one
 * pass merges the rest into the output.
 *
 * An input of more records than one merge of the 51200-byte buffer takes
 * is sorted with larger buffers, when they can be had: runs of about 1 MiB
 * and a merge of refills of 32 KiB or more per run, so that a million
 * records cost some thousands of reads and seeks instead of hundreds of
 * thousands.  The sort then stays within about 2 MiB (the run buffer and a
 * scratch buffer of its size, later the merge's 2 MiB), beside a large
 * tree's listings, which take most of the memory a run may use.  A large run is
 * sorted as the small ones would be (each piece of a small run's length
 * sorted, the pieces merged lower piece first among equal records), so
 * the output is the same byte for byte whichever buffers are used.
 *
 * Runs are sorted stably: records that compare equal (the same name and
 * index, which no tree gives, as names are unique within a directory)
 * keep the order they were read in, so the bytes out depend on the input
 * alone and never on how a sort happens to leave equal records.
 *
 * Every stream the sort opens is put in sort_in_file or sort_out_file at
 * once, so the exit routine can close whatever a break or a failure left
 * open; whoever closes a stream empties its slot.
 */
#include "dups/dups.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cstring>

struct dos_file *sort_in_file = nullptr;
struct dos_file *sort_out_file = nullptr;

enum {
    RUN_SLOTS = 50,           /* more runs than any merge takes (32 at most) */
    MAX_RUNS = RUN_SLOTS - 1, /* runs an input may make when no pass can merge */
    BUFFER_FIRST = 51200,     /* the largest block the data segment allows */
    BUFFER_STEP = 4096,
    BUFFER_TRIES = 13, /* 51200 down to 2048 */
    MERGE_SLACK = 100, /* a merge fits when each buffer's share is more */
    OUT_NAME_SIZE = 14,
    BIG_RUN_FIRST = 1 << 20, /* the largest run buffer, halved while refused */
    BIG_RUN_LEAST = 128 << 10,
    BIG_MERGE_FIRST = 2 << 20, /* all buffers of a merge, halved while refused */
    BIG_MERGE_LEAST = 1 << 20,
    BIG_FAN = 31 /* runs per merge: 64 KiB each of 2 MiB */
};

static const char no_memory[] = "UNTWINE: Insufficient memory.\n";
static const char no_merge_memory[] = "UNTWINE: Insufficient memory\n";

struct record_sorter;

/*
 * Every run but the last of a run file is full, as only the end of the
 * input cuts a run short: run i of the file being merged begins at record
 * i * run_len and the last one ends at record records_read.
 */
struct sort_context {
    unsigned char *buffer;
    unsigned char *scratch; /* the large runs' second buffer */
    int big;                /* 1: the larger buffers are used */
    int32_t run_records;
    int32_t piece; /* records of a run of the 51200-byte buffer */
    size_t buffer_size;
    size_t rec; /* bytes per record */
    struct dos_file *in_stream;
    struct dos_file *out_stream;
    record_compare_fn compare;
    const struct record_sorter *sorter; /* for records of rec bytes */
    record_check_fn check;              /* nullptr: records are not checked */
    const char *in_name;
    const char *merge_name; /* the run file being merged */
    int32_t records_read;   /* from the input: also the records of a run file */
    int32_t run_len;        /* records per run of the file being merged */
    int32_t run_count;
    char out_name[OUT_NAME_SIZE];
};

struct merge_buffer {
    unsigned char *records;
    int32_t next;  /* run: next record to take, -1 at its end; output: filled */
    int32_t count; /* run: records loaded; output: k */
    int32_t capacity;
    int32_t run_position;
    int32_t run_end;
};

/* ---- streams ------------------------------------------------------------ */

static struct dos_file *open_in(struct sort_context *c, const char *name) {
    c->in_stream = open_own_file(name, "rb");
    if (c->in_stream != nullptr) sort_in_file = c->in_stream;
    return c->in_stream;
}

static struct dos_file *open_out(struct sort_context *c, const char *name) {
    c->out_stream = open_own_file(name, "wb");
    if (c->out_stream != nullptr) sort_out_file = c->out_stream;
    return c->out_stream;
}

static int close_in(struct sort_context *c) {
    int r = dos_close(c->in_stream);

    sort_in_file = nullptr;
    c->in_stream = nullptr;
    return r;
}

/* The close of a written file is checked: its last buffered records only
 * reach the disk now, and a file cut short must not count as sorted. */
static int close_out(struct sort_context *c) {
    int r = dos_close(c->out_stream);

    sort_out_file = nullptr;
    c->out_stream = nullptr;
    return r;
}

void close_sort_files(void) {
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

/* Names in unsigned byte order, never past the 13-byte field. */
static inline int compare_names(const unsigned char *ra, const unsigned char *rb) {
    for (int i = 0; i < NAME_FIELD; i++) {
        if (ra[i] != rb[i]) return ra[i] < rb[i] ? -1 : 1;
        if (ra[i] == '\0') break;
    }
    return 0;
}

/* The names, then the higher directory index first. */
int compare_records(const void *a, const void *b) {
    const unsigned char *ra = (const unsigned char *)a;
    const unsigned char *rb = (const unsigned char *)b;
    int d = compare_names(ra, rb);

    if (d != 0) return d;
    /* in int, so no pair of 16-bit indices can overflow */
    return (int)record_dir_index(rb) - (int)record_dir_index(ra);
}

/* The same order for wide records; 32-bit indices are compared, not
 * subtracted, as their difference need not fit. */
int compare_wide_records(const void *a, const void *b) {
    const unsigned char *ra = (const unsigned char *)a;
    const unsigned char *rb = (const unsigned char *)b;
    int d = compare_names(ra, rb);

    if (d != 0) return d;
    int32_t ia = record_index(ra, WIDE_RECORD_SIZE);
    int32_t ib = record_index(rb, WIDE_RECORD_SIZE);
    return ia > ib ? -1 : ia < ib ? 1 : 0;
}

/* ---- records read back --------------------------------------------------- */

/* n records read from the file name, the first of them record number
 * first + 1 there: each must be one that was written (see check). */
static int check_records(const struct sort_context *c, const char *name, int32_t first,
                         const unsigned char *recs, size_t n) {
    if (c->check == nullptr) return 0;
    for (size_t i = 0; i < n; i++) {
        if (c->check(recs + i * c->rec) != 0) {
            report_bad_record(name, (long)first + (long)i + 1);
            return -1;
        }
    }
    return 0;
}

/* ---- run phase ---------------------------------------------------------- */

/* Records a run of a work buffer of this many bytes holds. */
static int32_t run_length(size_t bytes, size_t rec) { return (int32_t)(bytes / rec) - 1; }

/*
 * Runs a merge pass can take, from a buffer of this many bytes that the
 * merge shares out: as many as leave each of the runs' buffers and the
 * output's records / (runs + 1) - MERGE_SLACK records, at least one.
 */
static int32_t fan_in(size_t bytes, size_t rec) {
    return (int32_t)((bytes / rec) / (MERGE_SLACK + 1)) - 1;
}

/* 1 when the input holds more records than one merge of the largest
 * work buffer of the ladder takes: only then are larger buffers worth
 * their memory.  A size that cannot be had keeps the ladder. */
static int beyond_one_merge(const char *in_name, size_t rec) {
    struct dos_stat st;

    if (dos_stat(in_name, &st) != 0) return 0;
    return st.size / (int64_t)rec >
           (int64_t)fan_in(BUFFER_FIRST, rec) * run_length(BUFFER_FIRST, rec);
}

/* A run buffer of whole pieces and a scratch buffer of its size, the
 * largest pair of the halving ladder that can be had; 0 or -1, and then
 * nothing is held. */
static int alloc_big_buffers(struct sort_context *c) {
    int32_t piece = run_length(BUFFER_FIRST, c->rec);

    for (size_t size = BIG_RUN_FIRST; size >= BIG_RUN_LEAST; size /= 2) {
        int32_t records = (int32_t)(size / c->rec / (size_t)piece) * piece;
        size_t bytes = (size_t)records * c->rec;
        c->buffer = (unsigned char *)dos_alloc(bytes);
        c->scratch = c->buffer != nullptr ? (unsigned char *)dos_alloc(bytes) : nullptr;
        if (c->scratch != nullptr) {
            c->big = 1;
            c->buffer_size = bytes;
            c->run_records = records;
            c->piece = piece;
            return 0;
        }
        dos_free(c->buffer);
        c->buffer = nullptr;
    }
    return -1;
}

/* The largest work buffer of the ladder that can be had; 0 or -1. */
static int alloc_sort_buffer(struct sort_context *c) {
    for (int i = 0; i < BUFFER_TRIES; i++) {
        size_t size = (size_t)(BUFFER_FIRST - BUFFER_STEP * i);
        c->buffer = (unsigned char *)dos_alloc(size);
        if (c->buffer != nullptr) {
            c->buffer_size = size;
            c->run_records = c->piece = run_length(size, c->rec);
            return 0;
        }
    }
    return -1;
}

static void free_sort_buffers(struct sort_context *c) {
    dos_free(c->buffer);
    dos_free(c->scratch);
    c->buffer = c->scratch = nullptr;
}

/*
 * Records as values of their own size, so that the library's algorithms
 * move whole records; one row per size a sort may be given.  Both are
 * stable, which keeps equal records in the order read (within a piece)
 * and the lower piece's first (across two).
 */
template <size_t N> struct fixed_record { unsigned char bytes[N]; };

template <size_t N> struct record_less {
    record_compare_fn compare;
    bool operator()(const fixed_record<N> &a, const fixed_record<N> &b) const {
        return compare(a.bytes, b.bytes) < 0;
    }
};

/* The n records at p sorted. */
template <size_t N> void sort_piece(unsigned char *p, size_t n, record_compare_fn compare) {
    static_assert(sizeof(fixed_record<N>) == N, "a record has no padding");
    auto *r = reinterpret_cast<fixed_record<N> *>(p);
    std::stable_sort(r, r + n, record_less<N>{compare});
}

/* The sorted records a[0, na) and the nb right after them merged into to. */
template <size_t N>
void merge_pieces(const unsigned char *a, size_t na, size_t nb, unsigned char *to,
                  record_compare_fn compare) {
    const auto *r = reinterpret_cast<const fixed_record<N> *>(a);
    std::merge(r, r + na, r + na, r + na + nb, reinterpret_cast<fixed_record<N> *>(to),
               record_less<N>{compare});
}

struct record_sorter {
    size_t size;
    void (*sort)(unsigned char *p, size_t n, record_compare_fn compare);
    void (*merge)(const unsigned char *a, size_t na, size_t nb, unsigned char *to,
                  record_compare_fn compare);
};

static const struct record_sorter RECORD_SORTERS[] = {
    {NAME_FIELD + 1, sort_piece<NAME_FIELD + 1>, merge_pieces<NAME_FIELD + 1>},
    {NAME_RECORD_SIZE, sort_piece<NAME_RECORD_SIZE>, merge_pieces<NAME_RECORD_SIZE>},
    {NAME_RECORD_SIZE + 1, sort_piece<NAME_RECORD_SIZE + 1>, merge_pieces<NAME_RECORD_SIZE + 1>},
    {WIDE_RECORD_SIZE, sort_piece<WIDE_RECORD_SIZE>, merge_pieces<WIDE_RECORD_SIZE>},
};

/* The row for records of this size, nullptr for a size no sort takes. */
static const struct record_sorter *sorter_for(size_t rec) {
    for (const auto &s : RECORD_SORTERS)
        if (s.size == rec) return &s;
    return nullptr;
}

/*
 * Sorts the n records of the run buffer as runs of a piece each and their
 * merge would: each piece on its own, then neighbouring pieces merged
 * pairwise, back and forth between the buffer and the scratch.  Returns
 * the one that holds the run.  A run of the ladder's buffer is one piece:
 * one sort, as ever.
 */
static const unsigned char *sort_run(struct sort_context *c, size_t n) {
    unsigned char *from = c->buffer;
    unsigned char *to = c->scratch;
    size_t piece = (size_t)c->piece;

    for (size_t at = 0; at < n; at += piece)
        c->sorter->sort(from + at * c->rec, n - at < piece ? n - at : piece, c->compare);
    for (size_t width = piece; width < n; width *= 2) {
        for (size_t at = 0; at < n; at += 2 * width) {
            size_t na = n - at < width ? n - at : width;
            size_t nb = n - at - na < width ? n - at - na : width;
            c->sorter->merge(from + at * c->rec, na, nb, to + at * c->rec, c->compare);
        }
        unsigned char *t = from;
        from = to;
        to = t;
    }
    return from;
}

/* Reads, sorts and appends one run; no records read makes no run. */
static int make_run(struct sort_context *c) {
    size_t want = (size_t)c->run_records;
    size_t n = dos_read(c->buffer, c->rec, want, c->in_stream);

    /* A short read is the end of the input unless the stream reports an
     * error: then the records after it would be lost, so the sort fails
     * rather than sorting part of the file. */
    if (n < want && dos_error(c->in_stream)) return -1;
    if (n == 0) return 0;
    if (check_records(c, c->in_name, c->records_read, c->buffer, n) != 0) return -1;
    /* Positions in the run files are 32-bit. */
    if ((int64_t)(c->records_read + (int64_t)n) * (int64_t)c->rec > INT32_MAX) return -1;
    c->records_read += (int32_t)n;
    /* A work buffer that no pass can merge two runs from fails an input
     * of 50 runs or more before its 50th is written, as a merge without
     * memory would, instead of writing all of it first. */
    if (c->run_count >= MAX_RUNS && fan_in(c->buffer_size, c->rec) < 2) {
        con_puts(no_merge_memory);
        return -1;
    }
    const unsigned char *run = sort_run(c, n);
    if (dos_write(run, c->rec, n, c->out_stream) < n) return -1;
    c->run_count++;
    return 0;
}

/* ---- merge -------------------------------------------------------------- */

/* Loads the next records of one run: 0 when some were loaded, 1 when the
 * run is at its end, -1 on failure. */
static int refill_run(struct sort_context *c, struct merge_buffer *m) {
    int32_t remaining = (m->run_end - m->run_position) / (int32_t)c->rec;
    int32_t want = m->capacity < remaining ? m->capacity : remaining;

    if (m->run_position == m->run_end || remaining <= 0) {
        m->next = -1;
        return 1;
    }
    /* The runs' reads interleave, so every refill seeks first. */
    if (dos_seek(c->in_stream, m->run_position) != 0) return -1;
    size_t got = dos_read(m->records, c->rec, (size_t)want, c->in_stream);
    int32_t pos = dos_tell(c->in_stream);
    /* The run still has records in the file: a read that delivers none
     * (a damaged or shortened run file) would otherwise end the merge
     * quietly with records missing. */
    if (got == 0 || pos < 0) return -1;
    if (check_records(c, c->merge_name, m->run_position / (int32_t)c->rec, m->records, got) != 0)
        return -1;
    m->run_position = pos;
    m->count = (int32_t)got;
    m->next = 0;
    return 0;
}

/* Writes the output buffer when it is full, or, forced, whatever it holds. */
static int flush_merge_output(struct sort_context *c, struct merge_buffer *out, int force) {
    if (!force && out->next != out->count) return 0;
    size_t n = (size_t)(force ? out->next : out->capacity);
    if (n > 0 && dos_write(out->records, c->rec, n, c->out_stream) < n) return -1;
    out->next = 0;
    return 0;
}

static void free_merge_buffers(struct merge_buffer *runs, int32_t n, struct merge_buffer *out) {
    dos_free(out->records);
    out->records = nullptr;
    for (int32_t i = 0; i < n; i++) {
        dos_free(runs[i].records);
        runs[i].records = nullptr;
    }
}

/* The output buffer and n run buffers, k records each; 0 or -1, a
 * failure reported when report is 1. */
static int alloc_merge_buffers(const struct sort_context *c, struct merge_buffer *runs, int32_t n,
                               struct merge_buffer *out, int32_t k, int report) {
    out->records = k < 1 ? nullptr : (unsigned char *)dos_alloc((size_t)k * c->rec);
    if (out->records == nullptr) {
        if (report) con_puts(no_merge_memory);
        return -1;
    }
    out->next = 0;
    out->count = out->capacity = k;
    for (int32_t i = 0; i < n; i++) {
        struct merge_buffer *m = &runs[i];
        m->records = (unsigned char *)dos_alloc((size_t)k * c->rec);
        if (m->records == nullptr) {
            if (report) con_puts(no_memory);
            free_merge_buffers(runs, i, out);
            return -1;
        }
        m->capacity = k;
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
static const unsigned char *candidate(const struct sort_context *c, const struct merge_buffer *runs,
                                      int16_t i) {
    return runs[i].records + (size_t)runs[i].next * c->rec;
}

/* The heap's order, the library's way round: true when run a's next
 * record is taken after run b's, so the top is the run taken first. */
struct run_later {
    const struct sort_context *c;
    const struct merge_buffer *runs;
    bool operator()(int16_t a, int16_t b) const {
        int d = c->compare(candidate(c, runs, b), candidate(c, runs, a));
        return d < 0 || (d == 0 && b < a);
    }
};

/* Byte position of record number i of the run file being merged. */
static int32_t record_position(const struct sort_context *c, int64_t i) {
    if (i > c->records_read) i = c->records_read;
    return (int32_t)(i * (int64_t)c->rec);
}

/* Runs first..first+n-1 of the run file merged into the output stream,
 * one after the other, until every one is at its end. */
static int merge_group(struct sort_context *c, struct merge_buffer *runs, int32_t first, int16_t n,
                       struct merge_buffer *out) {
    std::array<int16_t, RUN_SLOTS> heap;
    const run_later later{c, runs};
    int16_t size = 0;

    /* every buffer starts empty: the first refills, in run order */
    for (int16_t i = 0; i < n; i++) {
        struct merge_buffer *m = &runs[i];
        m->count = m->next = m->capacity;
        m->run_position = record_position(c, (int64_t)(first + i) * c->run_len);
        m->run_end = record_position(c, (int64_t)(first + i + 1) * c->run_len);
        int r = refill_run(c, m);
        if (r < 0) return -1;
        if (r == 0) heap[(size_t)size++] = i;
    }
    std::make_heap(heap.begin(), heap.begin() + size, later);
    while (size > 0) {
        std::pop_heap(heap.begin(), heap.begin() + size, later);
        int16_t i = heap[(size_t)size - 1];
        memcpy(out->records + (size_t)out->next * c->rec, candidate(c, runs, i), c->rec);
        out->next++;
        runs[i].next++;
        if (flush_merge_output(c, out, 0) != 0) return -1;
        if (runs[i].next == runs[i].count) {
            int r = refill_run(c, &runs[i]);
            if (r < 0) return -1;
            if (r == 1) { /* at its end: it leaves the heap */
                size--;
                continue;
            }
        }
        std::push_heap(heap.begin(), heap.begin() + size, later);
    }
    return 0;
}

/* One pass: the runs of the file from, fan at a time, each group merged
 * into one run of the file to.  0 or -1. */
static int merge_file(struct sort_context *c, struct merge_buffer *runs, int32_t fan,
                      struct merge_buffer *out, const char *from, const char *to) {
    if (open_in(c, from) == nullptr) return -1;
    if (open_out(c, to) == nullptr) {
        close_in(c);
        return -1;
    }
    c->merge_name = from;
    out->next = 0;
    for (int32_t first = 0; first < c->run_count; first += fan) {
        int32_t n = c->run_count - first < fan ? c->run_count - first : fan;
        if (merge_group(c, runs, first, (int16_t)n, out) != 0)
            return -1; /* both streams are left for close_sort_files */
    }
    if (flush_merge_output(c, out, 1) != 0) return -1;
    close_in(c);
    return close_out(c) == 0 ? 0 : -1;
}

/*
 * The runs a pass merges and the records k of each of its buffers: all
 * runs when at most `most`, or when no pass can take two (the buffers then
 * come out empty and the merge fails for memory), else `most`; k is an
 * even share of bytes, and never more than a run.  The slack only decides
 * whether the share is enough: a merge that fits takes all of its bytes,
 * so that each refill reads as many records as the memory allows.
 */
static void merge_plan(const struct sort_context *c, size_t bytes, int32_t most, int32_t *fan,
                       int32_t *k) {
    *fan = c->run_count <= most || most < 2 ? c->run_count : most;
    int64_t share = (int64_t)(bytes / c->rec) / (*fan + 1);
    if (share - MERGE_SLACK < 1) share = 0;
    *k = share > c->run_len ? c->run_len : (int32_t)share;
}

/* The merge's buffers: after large runs the largest of the halving ladder
 * of BIG_FAN + 1 buffers that can be had, else (and when none can) shares
 * of the work buffer of the ladder, each failure reported.  0 or -1. */
static int plan_merge(struct sort_context *c, struct merge_buffer *runs, struct merge_buffer *out,
                      int32_t *fan) {
    int32_t k;

    for (size_t bytes = BIG_MERGE_FIRST; c->big && bytes >= BIG_MERGE_LEAST; bytes /= 2) {
        merge_plan(c, bytes, BIG_FAN, fan, &k);
        if (alloc_merge_buffers(c, runs, *fan, out, k, 0) == 0) return 0;
    }
    size_t bytes = c->big ? (size_t)BUFFER_FIRST : c->buffer_size;
    merge_plan(c, bytes, fan_in(bytes, c->rec), fan, &k);
    return alloc_merge_buffers(c, runs, *fan, out, k, 1);
}

/*
 * Passes of `fan` runs, between the two run files, until the last merges
 * what is left into the output.  Merging neighbouring runs, the lower run
 * first among equal records, keeps the order one merge of all runs would
 * give.
 */
static int merge_runs(struct sort_context *c) {
    struct merge_buffer runs[RUN_SLOTS];
    struct merge_buffer out;
    int32_t fan;

    if (plan_merge(c, runs, &out, &fan) != 0) return -1;
    const char *from = RUN_FILE_NAME;
    int r;
    for (;;) {
        int last = c->run_count <= fan;
        const char *to = last                               ? c->out_name
                         : strcmp(from, RUN_FILE_NAME) == 0 ? RUN2_FILE_NAME
                                                            : RUN_FILE_NAME;
        r = merge_file(c, runs, fan, &out, from, to);
        if (r != 0 || last) break;
        c->run_count = (c->run_count + fan - 1) / fan;
        int64_t len = (int64_t)c->run_len * fan;
        c->run_len = len > c->records_read ? c->records_read : (int32_t)len;
        from = to;
    }
    free_merge_buffers(runs, fan, &out);
    return r;
}

/* ---- the sort ----------------------------------------------------------- */

/* Runs until the input ends; 0 or -1.  A failure leaves the input and
 * the run file open in their slots. */
static int run_phase(struct sort_context *c) {
    while (!dos_eof(c->in_stream)) {
        if (make_run(c) != 0) return -1;
    }
    return 0;
}

int sort_file(const char *in_name, const char *out_name, record_compare_fn compare,
              record_check_fn check, size_t rec_size) {
    struct sort_context c;

    memset(&c, 0, sizeof c);
    c.sorter = sorter_for(rec_size);
    if (c.sorter == nullptr) return -1;
    if (open_in(&c, in_name) == nullptr) return -1;
    if (open_out(&c, RUN_FILE_NAME) == nullptr) {
        close_in(&c);
        return -1;
    }
    c.rec = rec_size;
    if ((!beyond_one_merge(in_name, rec_size) || alloc_big_buffers(&c) != 0) &&
        alloc_sort_buffer(&c) != 0) {
        close_in(&c);
        close_out(&c);
        con_puts(no_memory);
        return -1;
    }
    c.run_count = 0;
    c.run_len = c.run_records;
    c.compare = compare;
    c.check = check;
    c.in_name = in_name;
    if (run_phase(&c) != 0) {
        free_sort_buffers(&c);
        return -1;
    }
    free_sort_buffers(&c);
    close_in(&c);
    if (close_out(&c) != 0) return -1;

    if (c.run_count == 1) return rename_own_file(RUN_FILE_NAME, out_name) == 0 ? 0 : -1;
    /* never cut: a shortened name would be another file */
    int n = snprintf(c.out_name, sizeof c.out_name, "%s", out_name);
    if (n < 0 || (size_t)n >= sizeof c.out_name) return -1;
    return merge_runs(&c) == 0 ? 0 : -1;
}
