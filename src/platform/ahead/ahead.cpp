/*
 * ahead.cpp - reading ahead on helper threads.
 *
 * While the main thread works through one directory or one group, a few
 * helper threads read what it will ask for next: the listings of the
 * directories the walk enters next, and the status of the copies the
 * groups show next.  A helper only reads.  It opens a directory from a
 * descriptor held open for it, reads it, or reads a
 * file's status; it never writes, deletes, renames or prints, and it
 * touches nothing shared but the jobs: a directory's under the pool's
 * lock, a status's through its one atomic word.  The main thread takes a
 * result only as the cache's rules would take what it read itself: by the
 * identity the listing showed, and only while it is fresh.
 *
 * A helper that has read a directory goes on down by itself: it queues
 * the subdirectories the walk will enter, opened later from the descriptor
 * it read the directory through, so the reading runs ahead of the walk by
 * as many directories as the window holds and not one level only.  The
 * queued directories are read in the walk's own order (by the entry
 * numbers on their way down), the nearest first, and a full window gives
 * up the job farthest on for a nearer one: the walk comes to the nearest
 * first.
 *
 * The jobs live in fixed windows.  A descriptor a job uses stays open
 * until the job is done: whoever closes one first calls ahead_fd_closing,
 * which takes back the jobs not yet started, waits for a running one and
 * gives back, with theirs, the directories read below it.
 * With one thread (UNTWINE_THREADS=1) there is no helper and nothing here
 * runs: every read is the main thread's own, as it always was.
 */
#include "platform/ahead/ahead.h"
#include "platform/console/console.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <string_view>

/* At most AHEAD_WINDOW status jobs and DIR_WINDOW directory jobs (each
 * may hold a descriptor until it is taken) at once, DIR_WINDOW_SLOW once
 * reads are slow. */
/* Directories are read by every helper, statuses by STATUS_HELPERS: the
 * main thread takes each status as it shows its copy, and a third
 * helper's results, handed over from yet another processor, cost it more
 * than they save while two keep up, where a third reader of directories
 * keeps the walk from waiting for them.  When they fall behind (statuses
 * read by path, each a look-up of every directory on the way), the others
 * read statuses too, and so does the main thread while it waits. */
/* Reads that are slow (a cold disk: the time goes in waiting, not on the
 * processor) widen the directory window to DIR_WINDOW_SLOW and, unless
 * UNTWINE_THREADS fixed the count, start a helper for every processor:
 * more reads in flight then pay, where on a warm disk they only cost
 * the walk.  A read counts as slow past SLOW_READ_NS; once READS_SEEN
 * were read, a third of them slow makes the disk slow for the rest of the
 * run (on a warm one a few are, preempted or large). */
enum {
    AHEAD_WINDOW = 512,
    DIR_WINDOW = 128,
    DIR_WINDOW_SLOW = HELPER_DIR_FDS, /* what the descriptors' budget leaves them */
    READS_SEEN = 64,
    HELPERS_MAX = HOST_HELPERS_MAX,
    STATUS_HELPERS = 2,
    BATCH = 8,
    BEHIND_RUN = 64
};
/* How long a helper out of work waits for more before it sleeps. */
static const long long SPIN_NS = 200LL * 1000;
static const long long SLOW_READ_NS = 300LL * 1000;
static std::atomic<long long> g_slow_read_ns{SLOW_READ_NS}; /* a test may set it */

/* A pause in a busy wait, for the processor's sake. */
static inline void spin_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

enum job_state { JOB_FREE, JOB_QUEUED, JOB_RUNNING, JOB_DONE };

/* A status job goes from the main thread to a helper and back with no
 * lock: its state and the number of its use are one word, which a helper
 * claims by compare-and-swap, so that a slot taken back and used again is
 * never run for a use it was not queued for. */
static inline uint32_t job_word(uint32_t use, int state) { return use << 2 | (uint32_t)state; }
static inline int word_state(uint32_t w) { return (int)(w & 3u); }

struct ahead_job {
    /* set by the main thread while the job is free; read by its helper */
    int dirfd;        /* kept directory; the root for a path */
    bool by_path;     /* name is a path below the root, opened beneath it */
    std::string name; /* a host name in dirfd, or that path */
    /* set by the helper; read by the main thread once the job is done */
    int err;
    struct stat st;
    long long mono; /* when st was read */
    /* the main thread's own */
    bool abandoned; /* out of the index: cleared once done */
    dos_listing_ref key_listing;
    std::string path; /* the DOS path asked for */
    size_t hash;      /* of path, for the index */
    uint32_t use;     /* the number of its present use */
    /* released by whoever sets it, acquired by whoever reads the fields */
    std::atomic<uint32_t> word;
};

/* A directory to read.  Everything but the read itself is under g_mu:
 * helpers queue them too. */
struct dir_job {
    int state;
    int dirfd;         /* the parent, open until this job is done */
    std::string name;  /* a host name in dirfd */
    size_t hash;       /* of name, for a quicker look-up */
    std::string order; /* its place in the walk (ahead_order_append) */
    int err;
    struct stat st;
    long long mono;    /* when st was read */
    int fd;            /* the directory it opened */
    dos_listing *read; /* and read through it, held by nobody yet */
    uint32_t down;     /* the next of its entries to go down into */
    bool taking;       /* the main thread waits to take it: never given up */
    /* set with JOB_DONE, for a wait that does not take the lock at every
     * look (which would keep the helper from setting it) */
    std::atomic<bool> finished;
};

static ahead_job g_jobs[AHEAD_WINDOW];
static dir_job g_dirs[DIR_WINDOW_SLOW];
/* The pool's lock is held for a few loads and stores at a time: a thread
 * that finds it taken waits on the processor, not in the kernel, whose
 * wake-up costs more than any of them (a long wait yields). */
struct spin_lock {
    std::atomic<bool> taken{false};
#ifndef NDEBUG
    /* who holds it, for the asserts of what runs under it */
    std::atomic<pthread_t> owner{};
#endif
    void lock() {
        for (;;) {
            if (!taken.exchange(true, std::memory_order_acquire)) break;
            for (int n = 1; taken.load(std::memory_order_relaxed); ++n) {
                if (n % 1024 == 0)
                    sched_yield();
                else
                    spin_pause();
            }
        }
#ifndef NDEBUG
        owner.store(pthread_self(), std::memory_order_relaxed);
#endif
    }
    void unlock() {
#ifndef NDEBUG
        owner.store(pthread_t{}, std::memory_order_relaxed);
#endif
        taken.store(false, std::memory_order_release);
    }
#ifndef NDEBUG
    bool held_here() const {
        return taken.load(std::memory_order_relaxed) &&
               pthread_equal(owner.load(std::memory_order_relaxed), pthread_self());
    }
#endif
};
static spin_lock g_mu;
/* made at start-up, before main: should its small allocation fail there,
 * the program could not run at all */
static std::condition_variable_any g_work;       // NOLINT(cert-err58-cpp)
static std::condition_variable_any g_work_dirs;  // NOLINT(cert-err58-cpp)
/* The status jobs queued, in the order asked for: a ring of (use, slot)
 * that only the main thread adds to, at its tail, and the helpers take
 * from, at its head.  A job taken back stays in it until a helper passes
 * it by, so it has room for more than the window. */
enum { RING = 4 * AHEAD_WINDOW };
static std::atomic<uint64_t> g_ring[RING];
static std::atomic<uint64_t> g_ring_head{0}, g_ring_tail{0};
/* The directory jobs queued, the walk's nearest first; under g_mu. */
static int g_dir_queue[DIR_WINDOW_SLOW];
static int g_dir_queued;
static int g_dirs_used; /* directory jobs not free, under g_mu */
/* One past the highest directory job ever used, under g_mu: the searches
 * of the jobs stop there, so a window that never widened costs what it
 * did. */
static int g_dirs_top;
/* By the descriptor of a parent: the directory jobs in it, changed under
 * g_mu.  Only the thread that holds a descriptor queues jobs in it, so
 * once it sees none there it may close it without the lock.  A descriptor
 * past the counted ones may have jobs: they are looked for. */
enum { FD_COUNTED = 65536 };
static std::atomic<int> g_dir_fd_jobs[FD_COUNTED];
static int dir_jobs_in(int fd) {
    if (fd < 0) return 0;
    return fd < FD_COUNTED ? g_dir_fd_jobs[fd].load(std::memory_order_acquire) : 1;
}
static int g_dir_window; /* set before the helpers start, widened under g_mu */
/* The directory reads done and those of them that were slow, counted by
 * the helpers; the main thread looks at them to widen the pool, once. */
static std::atomic<int> g_reads{0}, g_slow_reads{0};
static bool g_widened;
static pthread_t g_thread_ids[HELPERS_MAX];
static int g_started; /* helpers running, the first g_started of g_thread_ids */

#ifndef NDEBUG
/* What the comments say runs under g_mu does: or no helper runs, when the
 * main thread alone touches the jobs (ahead_stop gives them up so). */
static bool mu_held(void) { return g_mu.held_here() || g_started == 0; }
#endif
static bool g_stopping;
/* helpers waiting for work, changed under g_mu: those that read
 * statuses too, and those that read directories only */
static std::atomic<int> g_idle{0}, g_idle_dirs{0};
static std::atomic<int> g_queued{0};    /* directory jobs queued, for a look without g_mu */
static std::atomic<int> g_dirs_live{0}; /* g_dirs_used, likewise */
static std::atomic<bool> g_stop_seen{false};
static int g_helpers = -1;      /* unknown until the first use */
static int g_in_use;            /* status jobs not free: the main thread's count */
static std::vector<int> g_free; /* the free slots */
/* The main thread's index of the status jobs not free by their paths: a
 * table open by linear probing, twice the window, of slots (-1 for none),
 * each with its path's hash, so that a probe reads no job (a helper may
 * have written its line last) but the one it finds. */
enum { INDEX_SIZE = 2 * AHEAD_WINDOW };
struct index_entry {
    int job;
    size_t hash;
};
static index_entry g_index[INDEX_SIZE];
static bool g_index_ready;
static std::vector<int> g_fd_jobs; /* by descriptor: the status jobs that use it */

static void queued_changed(void) { g_queued.store(g_dir_queued, std::memory_order_relaxed); }

/* Whether a helper has something to do, for a look without g_mu. */
static bool work_waiting(void) {
    return g_queued.load() > 0 || g_ring_head.load() != g_ring_tail.load();
}

/* Wakes one sleeping helper that reads statuses.  The lock, taken and
 * let go, orders the wake after a helper's look at the work: it has
 * either not looked yet (and sees what was just queued) or is waiting
 * already. */
static void wake_one(void) {
    { std::lock_guard<spin_lock> lk(g_mu); }
    g_work.notify_one();
}

/* Wakes one sleeping helper that reads directories only, for statuses
 * (see wake_one). */
static void wake_dirs_only(void) {
    { std::lock_guard<spin_lock> lk(g_mu); }
    g_work_dirs.notify_one();
}

/* Wakes one sleeping helper for a directory, one that reads nothing else
 * first; called with g_mu held. */
static void wake_for_dirs(void) {
    assert(mu_held());
    if (g_idle_dirs.load() > 0)
        g_work_dirs.notify_one();
    else if (g_idle.load() > 0)
        g_work.notify_one();
}

/* ---- the walk's order --------------------------------------------------- */

/* A place in the walk is the numbers of the entries on its way down from
 * where the walk started; appended big-endian, their byte order is the
 * walk's order (a directory before all below it, and those before its
 * next sibling). */
void ahead_order_append(std::string &order, uint32_t k) {
    char b[4] = {(char)(k >> 24), (char)(k >> 16), (char)(k >> 8), (char)k};
    order.append(b, sizeof b);
}

/* ---- directory jobs (under g_mu) ---------------------------------------- */

static size_t name_hash(const char *name) { return std::hash<std::string_view>{}(name); }

static int dir_find(int dirfd, const char *name) {
    if (dir_jobs_in(dirfd) == 0) return -1;
    size_t hash = name_hash(name);
    for (int i = 0; i < g_dirs_top; ++i) {
        const dir_job &j = g_dirs[i];
        if (j.state != JOB_FREE && j.dirfd == dirfd && j.hash == hash && j.name == name) return i;
    }
    return -1;
}

/* Sets the parent of the job j: the jobs of each parent are counted, so
 * that one with none is seen at once. */
static void dir_parent(dir_job &j, int fd) {
    if (j.dirfd >= 0 && j.dirfd < FD_COUNTED)
        g_dir_fd_jobs[j.dirfd].fetch_sub(1, std::memory_order_release);
    j.dirfd = fd;
    if (fd >= 0 && fd < FD_COUNTED) g_dir_fd_jobs[fd].fetch_add(1, std::memory_order_relaxed);
}

static void dir_free(int i);
static void dir_unqueue(int i);

/* Gives up the job i, queued or read, with what it read. */
static void dir_evict(int i) {
    assert(mu_held());
    dir_job &j = g_dirs[i];
    if (j.state == JOB_QUEUED) {
        dir_unqueue(i);
    } else {
        if (j.fd >= 0) SYS(close)(j.fd);
        free(j.read);
        j.fd = -1;
        j.read = nullptr;
    }
    dir_free(i);
}

/* The job farthest on in the walk's order past order that may be given
 * up: queued, or read with no job below it, and not being given back
 * already; -1 for none. */
static int dir_farthest(const std::string &order) {
    int far = -1;
    for (int i = 0; i < g_dirs_top; ++i) {
        const dir_job &j = g_dirs[i];
        bool may = j.state == JOB_QUEUED ||
                   (j.state == JOB_DONE && !j.taking && j.dirfd >= 0 && dir_jobs_in(j.fd) == 0);
        if (may && j.order > order && (far < 0 || j.order > g_dirs[far].order)) far = i;
    }
    return far;
}

/* A free job for the directory at order in the walk.  With the window
 * full, the job farthest on is given up for it, if that is farther: the
 * walk takes the directories nearest first, and a window full of those
 * it comes to later leaves it to read the next ones itself. */
static int dir_slot(const std::string &order) {
    assert(mu_held());
    if (g_dirs_used >= g_dir_window) {
        int far = dir_farthest(order);
        if (far < 0) return -1;
        dir_evict(far);
    }
    for (int i = 0; i < DIR_WINDOW_SLOW; ++i) {
        if (g_dirs[i].state != JOB_FREE) continue;
        g_dirs[i].dirfd = -1; /* a free job has no parent counted */
        if (i >= g_dirs_top) g_dirs_top = i + 1;
        ++g_dirs_used;
        g_dirs_live.store(g_dirs_used, std::memory_order_relaxed);
        return i;
    }
    return -1;
}

static void dir_free(int i) {
    assert(mu_held());
    dir_parent(g_dirs[i], -1);
    g_dirs[i].state = JOB_FREE;
    --g_dirs_used;
    g_dirs_live.store(g_dirs_used, std::memory_order_relaxed);
}

/* Queues the job i, in the walk's order. */
static void dir_queue(int i, int dirfd, const char *name) {
    assert(mu_held());
    dir_job &j = g_dirs[i];
    dir_parent(j, dirfd);
    j.name = name;
    j.hash = name_hash(name);
    j.fd = -1;
    j.read = nullptr;
    j.down = 0;
    j.taking = false;
    j.state = JOB_QUEUED;
    j.finished.store(false, std::memory_order_relaxed);
    int at = g_dir_queued;
    while (at > 0 && g_dirs[g_dir_queue[at - 1]].order > j.order) {
        g_dir_queue[at] = g_dir_queue[at - 1];
        --at;
    }
    g_dir_queue[at] = i;
    ++g_dir_queued;
    queued_changed();
}

static void dir_unqueue(int i) {
    assert(mu_held());
    int at = 0;
    while (at < g_dir_queued && g_dir_queue[at] != i) ++at;
    if (at == g_dir_queued) return;
    for (; at + 1 < g_dir_queued; ++at) g_dir_queue[at] = g_dir_queue[at + 1];
    --g_dir_queued;
    queued_changed();
}

/* From the job i, read and not yet taken, the subdirectories the walk
 * will enter are queued, as far as the window has room: how many were. */
static int dir_go_down(int i) {
    assert(mu_held());
    dir_job &j = g_dirs[i];
    if (j.err || !j.read || g_stopping) return 0;
    const dos_listing &l = *j.read;
    int queued = 0;
    for (; j.down < l.count; ++j.down) {
        const dos_entry &e = listing_entries(l)[j.down];
        if (!walk_enters(e)) continue;
        std::string order = j.order;
        ahead_order_append(order, j.down);
        int c = dir_slot(order);
        if (c < 0) break;
        g_dirs[c].order = std::move(order);
        dir_queue(c, j.fd, entry_host(l, e));
        ++queued;
    }
    return queued;
}

/* A slot was freed: the read directory nearest in the walk's order that
 * the window had no room to go down from goes on down. */
static void dirs_go_down_more(void) {
    assert(mu_held());
    while (g_dirs_used < g_dir_window) {
        int best = -1;
        for (int i = 0; i < g_dirs_top; ++i) {
            const dir_job &j = g_dirs[i];
            if (j.state != JOB_DONE || !j.read || j.dirfd < 0 || j.down >= j.read->count) continue;
            if (best < 0 || j.order < g_dirs[best].order) best = i;
        }
        if (best < 0) return;
        if (dir_go_down(best) == 0 && g_dirs[best].down < g_dirs[best].read->count) return;
    }
    if (g_dir_queued > 0) wake_for_dirs();
}

/* ---- the helpers ------------------------------------------------------ */

bool ahead_on_helper(void) { return host_on_helper(); }

static void run_status(ahead_job &j) {
    j.mono = mono_ns();
    if (!j.by_path) {
        j.err = SYS(fstatat)(j.dirfd, j.name.c_str(), &j.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        return;
    }
    /* one openat2 only: the walk by components and the shedding of kept
     * descriptors are the main thread's, which reads it itself then */
    int fd = open_resolved(j.dirfd, j.name.c_str(), O_PATH);
    if (fd < 0) {
        j.err = errno;
        return;
    }
    j.err = SYS(fstat)(fd, &j.st) == 0 ? 0 : errno;
    SYS(close)(fd);
}

/* Counts a directory read that began at start, and whether it was slow. */
static void note_read(long long start) {
    g_reads.fetch_add(1, std::memory_order_relaxed);
    if (mono_ns() - start > g_slow_read_ns.load(std::memory_order_relaxed))
        g_slow_reads.fetch_add(1, std::memory_order_relaxed);
}

static void run_dir(dir_job &j) {
    j.fd = -1;
    j.read = nullptr;
    long long start = mono_ns();
    int fd = open_subdir(j.dirfd, j.name.c_str());
    if (fd < 0) {
        j.err = errno;
        return;
    }
    j.mono = mono_ns();
    if (SYS(fstat)(fd, &j.st) != 0 || read_listing(fd, j.st, j.mono, &j.read) != 0) {
        j.err = errno;
        SYS(close)(fd);
        return;
    }
    note_read(start);
    j.err = 0;
    j.fd = fd;
}

/* Runs one directory job, taken from the queue under lk, and goes on down
 * from it; an idle helper is woken when there is more than this one's
 * next job. */
static void helper_dir(std::unique_lock<spin_lock> &lk) {
    int i = g_dir_queue[0];
    dir_unqueue(i);
    dir_job &j = g_dirs[i];
    j.state = JOB_RUNNING;
    lk.unlock();
    run_dir(j);
    lk.lock();
    j.state = JOB_DONE;
    j.finished.store(true, std::memory_order_release);
    if (dir_go_down(i) > 1) wake_for_dirs();
}

/* Claims up to a batch of the status jobs queued, in their order: how
 * many, their slots in batch.  The entries are read before the head moves
 * past them: until it does, the main thread does not write over them. */
static int claim_statuses(int *batch, uint64_t most) {
    uint64_t h = g_ring_head.load(std::memory_order_acquire);
    for (;;) {
        uint64_t t = g_ring_tail.load(std::memory_order_acquire);
        if (h >= t) return 0;
        uint64_t n = t - h < most ? t - h : most;
        uint64_t e[BATCH];
        for (uint64_t k = 0; k < n; ++k)
            e[k] = g_ring[(h + k) % RING].load(std::memory_order_relaxed);
        if (!g_ring_head.compare_exchange_weak(h, h + n, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            continue;
        int m = 0;
        for (uint64_t k = 0; k < n; ++k) {
            ahead_job &j = g_jobs[(uint32_t)e[k]];
            uint32_t w = job_word((uint32_t)(e[k] >> 32), JOB_QUEUED);
            /* a job taken back, or its slot used again since, is passed by */
            if (j.word.compare_exchange_strong(w, w - JOB_QUEUED + JOB_RUNNING,
                                               std::memory_order_acquire,
                                               std::memory_order_relaxed))
                batch[m++] = (int)(uint32_t)e[k];
        }
        if (m > 0) return m;
        h = g_ring_head.load(std::memory_order_acquire);
    }
}

/* Runs up to most (at most a batch) of the status jobs queued: how many. */
static int run_statuses(uint64_t most) {
    int batch[BATCH];
    int n = claim_statuses(batch, most);
    for (int k = 0; k < n; ++k) {
        ahead_job &j = g_jobs[batch[k]];
        uint32_t w = j.word.load(std::memory_order_relaxed);
        run_status(j);
        j.word.store(w - JOB_RUNNING + JOB_DONE, std::memory_order_release);
    }
    return n;
}

/* The status helpers are behind: the main thread found the status it
 * wanted still being read.  Then a helper that reads directories only
 * reads statuses too, until BEHIND_RUN statuses in a row were ready. */
static std::atomic<bool> g_behind{false};
static bool statuses_behind(void) {
    return g_behind.load(std::memory_order_relaxed) &&
           g_ring_tail.load(std::memory_order_relaxed) !=
               g_ring_head.load(std::memory_order_relaxed);
}

/* The main thread's note of one status taken: whether it had to wait. */
static void note_wait(bool waited) {
    static bool behind;
    static int ready;
    ready = waited ? 0 : ready + 1;
    bool now = waited || (behind && ready < BEHIND_RUN);
    if (now == behind) return;
    g_behind.store(behind = now, std::memory_order_relaxed);
    if (now && g_idle_dirs.load(std::memory_order_relaxed) > 0) wake_dirs_only();
}

static bool dir_work_waiting(void) { return g_queued.load() > 0 || statuses_behind(); }

/* A helper runs jobs until there are none, directories first; then it
 * waits a little for more without sleeping, since waking a sleeping
 * thread costs more than many status reads, and only then sleeps until it
 * is woken.  One past STATUS_HELPERS reads directories only, and
 * statuses while the main thread finds them behind. */
static void helper_run(bool statuses) {
    host_mark_helper();
    bool (*waiting)(void) = statuses ? work_waiting : dir_work_waiting;
    for (;;) {
        long long until = mono_ns() + SPIN_NS;
        while (!waiting() && !g_stop_seen.load(std::memory_order_relaxed) && mono_ns() < until)
            spin_pause();
        if (g_queued.load(std::memory_order_relaxed) > 0) {
            std::unique_lock<spin_lock> lk(g_mu);
            if (g_stopping) return;
            if (g_dir_queued > 0) helper_dir(lk);
            continue;
        }
        if (g_stop_seen.load(std::memory_order_relaxed)) return;
        if (((statuses || statuses_behind()) && run_statuses(BATCH) > 0) || waiting()) continue;
        std::unique_lock<spin_lock> lk(g_mu);
        std::atomic<int> &idle = statuses ? g_idle : g_idle_dirs;
        idle.fetch_add(1);
        (statuses ? g_work : g_work_dirs).wait(lk, [waiting] { return g_stopping || waiting(); });
        idle.fetch_sub(1);
        if (g_stopping) return;
    }
}

static void *helper_main(void *statuses) {
    helper_run(statuses != nullptr);
    return nullptr;
}

/* ---- the pool ----------------------------------------------------------- */

/* Once the helpers are counted the pool may run, so from then on a break,
 * the exit and a reset stop it first, and a kept descriptor about to be
 * closed is taken back from its jobs. */
int ahead_threads(void) {
    if (g_helpers < 0) {
        g_helpers = host_helpers_wanted();
        brk_on_stop(ahead_stop);
        dirfd_on_closing(ahead_fd_closing);
    }
    return g_helpers + 1;
}

int dos_reading_ahead(void) { return ahead_threads() > 1; }

/* Starts helpers up to want, the first STATUS_HELPERS of the run (and,
 * on a slow disk, every one) reading statuses too.  The helpers take no
 * signal: every handler runs on the main thread, as in a run without
 * them.  A thread or its stack that cannot be had: the run goes on with
 * the helpers it has. */
static void helpers_start(int want, bool all_statuses) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    static int statuses; /* any address: the helper reads statuses too */
    while (g_started < want) {
        void *arg = all_statuses || g_started < STATUS_HELPERS ? &statuses : nullptr;
        if (SYS(pthread_create)(&g_thread_ids[g_started], nullptr, helper_main, arg) != 0) break;
        ++g_started;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* Started at the first job; with none started the run reads everything
 * itself, as with one thread. */
static bool pool_running(void) {
    if (g_started > 0) return true;
    if (ahead_threads() == 1) return false;
    dir_access_needed(); /* settled once, here, before any helper asks */
    g_dir_window = (int)open_files_part(8, DIR_WINDOW);
    dirfd_table_grow(plat_drives[plat_cur_drive].root_fd);
    g_stopping = false;
    g_stop_seen.store(false);
    g_reads.store(0);
    g_slow_reads.store(0);
    g_widened = false;
    helpers_start(g_helpers, false);
    g_helpers = g_started;
    if (g_started == 0) return false;
    static bool hooked;
    if (!hooked && atexit(ahead_stop) == 0) hooked = true;
    return true;
}

/* The main thread's look at the reads, as it asks for more: once they are
 * found slow, the window widens to what the descriptors reserved for it
 * allow, and the helpers grow to one per processor. */
static void pool_adapt(void) {
    if (g_widened) return;
    int reads = g_reads.load(std::memory_order_relaxed);
    if (reads < READS_SEEN || g_slow_reads.load(std::memory_order_relaxed) * 3 < reads) return;
    g_widened = true;
    {
        std::lock_guard<spin_lock> lk(g_mu);
        g_dir_window = (int)open_files_part(8, DIR_WINDOW_SLOW);
    }
    if (host_threads_given()) return;
    int want = host_processors() - 1;
    helpers_start(want > HELPERS_MAX ? HELPERS_MAX : want, true);
    g_helpers = g_started;
}

/* ---- status jobs ------------------------------------------------------------ */

/* The index slot where path is, or where it would go: its chain ends at
 * the first empty slot. */
static int index_probe(const char *path, size_t hash) {
    if (!g_index_ready) {
        for (index_entry &x : g_index) x.job = -1;
        g_index_ready = true;
    }
    for (size_t at = hash % INDEX_SIZE;; at = (at + 1) % INDEX_SIZE) {
        const index_entry &x = g_index[at];
        if (x.job < 0 || (x.hash == hash && g_jobs[x.job].path == path)) return (int)at;
    }
}

/* Takes out of the table the entry in the slot at, moving back those
 * after it in its chain that would no longer be found past the gap. */
static void index_remove(int at) {
    int gap = at;
    for (int k = (at + 1) % INDEX_SIZE; g_index[k].job >= 0; k = (k + 1) % INDEX_SIZE) {
        int home = (int)(g_index[k].hash % INDEX_SIZE);
        /* k's entry stays where it is when its home lies after the gap,
         * cyclically, up to k */
        bool stays = gap <= k ? (gap < home && home <= k) : (gap < home || home <= k);
        if (stays) continue;
        g_index[gap] = g_index[k];
        gap = k;
    }
    g_index[gap].job = -1;
}

/* Takes the job i out of the main thread's index: no look-up finds it
 * any more, though its slot stays taken until it is cleared. */
static int g_abandoned; /* jobs out of the index, not yet cleared */

static void job_unindex(int i) {
    ahead_job &j = g_jobs[i];
    if (j.abandoned) return;
    index_remove(index_probe(j.path.c_str(), j.hash));
    j.abandoned = true;
    ++g_abandoned;
}

static int job_state(int i) { return word_state(g_jobs[i].word.load(std::memory_order_acquire)); }

/* Frees the slot of a finished job.  The slot is free before the job's
 * hold on its listing goes: letting the last hold go may close that
 * listing's descriptor, and ahead_fd_closing then runs here and must not
 * find the job again. */
static void job_clear(int i) {
    ahead_job &j = g_jobs[i];
    job_unindex(i);
    j.abandoned = false;
    --g_abandoned;
    --g_fd_jobs[j.dirfd];
    j.word.store(job_word(j.use, JOB_FREE), std::memory_order_relaxed);
    --g_in_use;
    g_free.push_back(i);
    dos_listing_ref last = std::move(j.key_listing);
    last.reset();
}

/* Waits, without sleeping, until a helper is done with a directory: one
 * read, soon over; then the helper's whole run before is seen, through
 * the lock. */
static void wait_finished(const std::atomic<bool> &finished) {
    while (!finished.load(std::memory_order_acquire)) spin_pause();
    std::lock_guard<spin_lock> lk(g_mu);
}

/* Waits likewise for a status job a helper has. */
static void wait_done(int i) {
    while (job_state(i) != JOB_DONE) spin_pause();
}

/* The same for the main thread, which meanwhile reads the next status
 * queued itself, as a helper would: the helpers are behind. */
static void wait_done_reading(int i) {
    while (job_state(i) != JOB_DONE)
        if (run_statuses(1) == 0) spin_pause();
}

/* Takes a queued job back unstarted (then it is done, with nothing); 0,
 * or -1 when a helper has it already. */
static int job_unqueue(int i) {
    ahead_job &j = g_jobs[i];
    uint32_t w = job_word(j.use, JOB_QUEUED);
    if (!j.word.compare_exchange_strong(w, job_word(j.use, JOB_DONE), std::memory_order_acquire,
                                        std::memory_order_acquire))
        return -1;
    j.err = ECANCELED;
    return 0;
}

/* The job i, done or taken back, for the main thread to take.  A status
 * a helper is reading is waited for: one read, soon over, where the main
 * thread would look its path up again and read it anew. */
static void job_ready(int i) {
    bool done = job_state(i) == JOB_DONE;
    note_wait(!done && job_state(i) == JOB_RUNNING);
    if (done) return;
    if (job_unqueue(i) == 0) {
        /* the main thread is up with the queue: the rest is wanted soon */
        if (g_idle.load() > 0) wake_one();
        return;
    }
    wait_done_reading(i);
}

/* Clears the jobs given up that their helpers have finished since. */
static void reap_abandoned(void) {
    for (int i = 0; i < AHEAD_WINDOW && g_abandoned > 0; ++i) {
        ahead_job &j = g_jobs[i];
        if (j.abandoned && job_state(i) == JOB_DONE) job_clear(i);
    }
}

/* ---- giving back -------------------------------------------------------------- */

/* Gives back the directory jobs that use fd: a queued one unstarted, a
 * running one once it is done, and with a done one what it read and the
 * jobs that use its own descriptor. */
static void dirs_give_back(int fd) {
    if (dir_jobs_in(fd) == 0) return;
    for (;;) {
        std::unique_lock<spin_lock> lk(g_mu);
        if (dir_jobs_in(fd) == 0) return;
        int i = 0;
        while (i < g_dirs_top && (g_dirs[i].state == JOB_FREE || g_dirs[i].dirfd != fd)) ++i;
        if (i == g_dirs_top) return;
        dir_job &j = g_dirs[i];
        if (j.state == JOB_QUEUED) {
            dir_unqueue(i);
            dir_free(i);
            continue;
        }
        if (j.state == JOB_RUNNING) {
            lk.unlock();
            wait_finished(j.finished);
            continue;
        }
        /* done: found no more by fd while what is below it goes */
        dir_parent(j, -1);
        int own = j.fd;
        dos_listing *read = j.read;
        j.fd = -1;
        j.read = nullptr;
        lk.unlock();
        if (own >= 0) {
            dirs_give_back(own);
            SYS(close)(own);
        }
        free(read);
        lk.lock();
        dir_free(i);
    }
}

void ahead_slow_read_set(long long ns) { g_slow_read_ns.store(ns < 0 ? SLOW_READ_NS : ns); }

void ahead_shape(int *helpers, int *dir_window) {
    *helpers = g_started;
    std::lock_guard<spin_lock> lk(g_mu);
    *dir_window = g_dir_window;
}

int ahead_dirs_waiting(void) {
    std::lock_guard<spin_lock> lk(g_mu);
    int n = g_dir_queued;
    for (int i = 0; i < g_dirs_top; ++i)
        if (g_dirs[i].state == JOB_RUNNING) ++n;
    return n;
}

void ahead_stop(void) {
    /* as many as wanted at the next start: a thread that could not be had
     * before may be then */
    g_helpers = -1;
    if (g_started == 0) return;
    {
        std::lock_guard<spin_lock> lk(g_mu);
        g_stopping = true;
        g_stop_seen.store(true);
        g_dir_queued = 0;
        queued_changed();
    }
    g_work.notify_all();
    g_work_dirs.notify_all();
    while (g_started > 0) pthread_join(g_thread_ids[--g_started], nullptr);
    /* the helpers are gone, none mid-read: what is left is given up with
     * no lock, a queued job unread and a read one with what it read */
    for (int i = 0; i < g_dirs_top; ++i)
        if (g_dirs[i].state != JOB_FREE) dir_evict(i);
    g_ring_head.store(g_ring_tail.load());
    for (int i = 0; i < AHEAD_WINDOW; ++i)
        if (job_state(i) != JOB_FREE) job_clear(i);
}

/* The status jobs that use the descriptor fd. */
static int fd_jobs(int fd) { return (size_t)fd < g_fd_jobs.size() ? g_fd_jobs[fd] : 0; }

void ahead_fd_closing(int fd) {
    if (fd < 0) return;
    if (g_dirs_live.load(std::memory_order_relaxed) > 0) dirs_give_back(fd);
    if (g_in_use == 0 || fd_jobs(fd) == 0) return;
    for (int i = 0; i < AHEAD_WINDOW && fd_jobs(fd) > 0; ++i) {
        ahead_job &j = g_jobs[i];
        if (j.dirfd != fd || job_state(i) == JOB_FREE) continue;
        job_unqueue(i);
        /* running: one read in that directory, soon done; it must be
         * over before the descriptor is */
        wait_done(i);
        job_clear(i);
    }
}

int ahead_room(enum ahead_kind kind) {
    if (!pool_running()) return 0;
    pool_adapt();
    /* a full window gives up the directories farther on for nearer ones */
    if (kind == AHEAD_DIR) return g_dir_window;
    if (AHEAD_WINDOW - g_in_use <= 0) reap_abandoned();
    return AHEAD_WINDOW - g_in_use;
}

void ahead_kick(void) {
    if (g_in_use == 0 && g_dirs_live.load(std::memory_order_relaxed) == 0) return;
    if (g_idle.load() > 0 && g_ring_head.load() != g_ring_tail.load()) wake_one();
    if (dir_work_waiting() && g_idle.load() + g_idle_dirs.load() > 0) {
        std::lock_guard<spin_lock> lk(g_mu);
        wake_for_dirs();
    }
}

/* ---- directories ---------------------------------------------------------- */

int ahead_dir(int dirfd, const std::string &order, const char *name) {
    if (!pool_running()) return 0;
    std::lock_guard<spin_lock> lk(g_mu);
    if (dir_find(dirfd, name) >= 0) return 0;
    int i = dir_slot(order);
    if (i < 0) return -1;
    g_dirs[i].order = order;
    dir_queue(i, dirfd, name);
    return 0;
}

int ahead_take_dir(int dirfd, const char *name, struct ahead_dir_result *out) {
    if (g_dirs_live.load(std::memory_order_relaxed) == 0) return -1;
    std::unique_lock<spin_lock> lk(g_mu);
    int i = dir_find(dirfd, name);
    if (i < 0) return -1;
    dir_job &j = g_dirs[i];
    if (j.state == JOB_QUEUED) {
        /* the walk is up with the helpers: it reads this one itself */
        dir_unqueue(i);
        dir_free(i);
        return -1;
    }
    if (j.state == JOB_RUNNING) {
        /* half read: the rest of the read is shorter than another read
         * from its start would be; marked, so that no helper gives it up
         * meanwhile */
        j.taking = true;
        lk.unlock();
        wait_finished(j.finished);
        lk.lock();
    }
    int ok = j.err == 0 && j.read;
    if (ok) {
        out->fd = j.fd;
        out->st = j.st;
        out->mono = j.mono;
        out->read = j.read;
        out->down = j.down;
    }
    j.fd = -1;
    j.read = nullptr;
    dir_free(i);
    /* the helpers go on down once a quarter of the window is free: a
     * wake-up for every directory taken would cost the walk more than
     * its read */
    if (g_dir_window - g_dirs_used >= g_dir_window / 4) dirs_go_down_more();
    return ok ? 0 : -1;
}

/* ---- statuses --------------------------------------------------------------- */

static int free_slot(void) {
    if (g_free.empty() && g_in_use == 0)
        for (int i = AHEAD_WINDOW; i-- > 0;) g_free.push_back(i);
    if (AHEAD_WINDOW - g_in_use <= 0 || g_free.empty()) reap_abandoned();
    if (AHEAD_WINDOW - g_in_use <= 0 || g_free.empty()) return -1;
    int i = g_free.back();
    g_free.pop_back();
    return i;
}

/* Queues the job i, filled in; -1 when the ring has no room.  A helper
 * is woken only when one is idle and a batch waits: a busy one takes the
 * jobs when it is done with its own, and the main thread's ahead_kick
 * wakes one for fewer. */
static int submit(int i) {
    ahead_job &j = g_jobs[i];
    uint64_t t = g_ring_tail.load(std::memory_order_relaxed);
    if (t - g_ring_head.load(std::memory_order_acquire) >= RING) return -1;
    ++j.use;
    j.word.store(job_word(j.use, JOB_QUEUED), std::memory_order_release);
    g_ring[t % RING].store((uint64_t)j.use << 32 | (uint32_t)i, std::memory_order_relaxed);
    /* No fence orders this before the look at the idle helpers below: one
     * going to sleep just now may miss the job, and is woken by a later
     * submit or take, which see it idle.  A missed wake-up costs time only:
     * the main thread never waits for a queued job, it takes it back. */
    g_ring_tail.store(t + 1, std::memory_order_release);
    ++g_in_use;
    if ((size_t)j.dirfd >= g_fd_jobs.size()) g_fd_jobs.resize((size_t)j.dirfd + 1);
    ++g_fd_jobs[j.dirfd];
    uint64_t queued = t + 1 - g_ring_head.load(std::memory_order_relaxed);
    if (g_idle.load(std::memory_order_relaxed) > 0 && queued % BATCH == 0)
        wake_one();
    else if (queued % BATCH == 0 && g_idle_dirs.load(std::memory_order_relaxed) > 0 &&
             g_behind.load(std::memory_order_relaxed))
        wake_dirs_only();
    return 0;
}

static size_t path_hash(const char *path) { return std::hash<std::string_view>{}(path); }

int ahead_status(const char *path, int root_fd, const struct dos_target &t,
                 const std::string &host_dir) {
    if (!pool_running() || t.kind != TARGET_NAME || !t.entry || !t.listing) return 0;
    size_t hash = path_hash(path);
    int at = index_probe(path, hash);
    if (g_index[at].job >= 0) return 0;
    int i = free_slot();
    if (i < 0) return -1;
    ahead_job &j = g_jobs[i];
    const char *name = entry_host(*t.listing, *t.entry);
    j.by_path = t.listing->fd < 0;
    j.dirfd = j.by_path ? root_fd : t.listing->fd;
    /* into the room of the slot's last use: no allocation for most */
    if (j.by_path)
        host_join_into(j.name, host_dir, name);
    else
        j.name.assign(name);
    j.path = path;
    j.hash = hash;
    j.abandoned = false;
    if (submit(i) != 0) {
        g_free.push_back(i);
        return -1;
    }
    j.key_listing = t.listing;
    /* free_slot may have cleared jobs and moved the chain: found again */
    g_index[index_probe(path, hash)] = {i, hash};
    return 0;
}

int ahead_take_status(const char *path, struct stat *st, unsigned char *attrib) {
    if (g_in_use == 0) return -1;
    int at = index_probe(path, path_hash(path));
    int i = g_index[at].job;
    if (i < 0) return -1;
    ahead_job &j = g_jobs[i];
    job_ready(i);
    /* taken back unstarted: read here as a helper would have */
    if (j.err == ECANCELED) run_status(j);
    /* read while the cache still holds its directory's listing as it was
     * (no action has dropped it since), and fresh as a status read is; a
     * regular file, whose attributes its status and name tell alone */
    int ok = j.err == 0 && listing_current(*j.key_listing) && mono_ns() - j.mono < RECHECK_NS &&
             S_ISREG(j.st.st_mode);
    if (ok) {
        size_t slash = j.by_path ? j.name.rfind('/') : std::string::npos;
        const char *name = j.name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        *st = j.st;
        *attrib = attrib_of(-1, name, &j.st);
    }
    job_clear(i);
    return ok ? 0 : -1;
}
