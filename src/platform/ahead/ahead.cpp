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
 * The jobs live in fixed windows.  A descriptor a job uses is lent to it
 * (dir_handle): its keeper lets go of it whenever it likes, and the last
 * loan returned closes it, on whatever thread; so no one waits for a job
 * before a close.  A keeper that lets go calls ahead_let_go first, which
 * gives back what will be of no use now: the jobs not yet started and the
 * directories read below it, while a running one finishes on its loan.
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
#include <memory>
#include <mutex>
#include <new>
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
    /* dirfd's handle, lent to the job (none for the root, which outlives
     * the pool's runs): returned by whoever reads the status, or by the
     * main thread when it took the job back unread */
    struct dir_handle *loan;
    /* set by the helper; read by the main thread once the job is done */
    int err;
    struct stat st;
    long long mono; /* when st was read */
    /* the main thread's own */
    bool taken_back; /* unread, with its loan: the main thread returns it */
    bool abandoned;  /* out of the index: cleared once done */
    dos_listing_ref key_listing;
    std::string path; /* the DOS path asked for */
    size_t hash;      /* of path, for the index */
    uint32_t use;     /* the number of its present use */
    /* released by whoever sets it, acquired by whoever reads the fields */
    std::atomic<uint32_t> word;
};

/* A directory to read.  Everything but the read itself is under p.mu:
 * helpers queue them too. */
struct dir_job {
    int state;
    struct dir_handle *parent; /* lent to the job until it is free */
    std::string name;          /* a host name in parent */
    size_t hash;               /* of name, for a quicker look-up */
    std::string order;         /* its place in the walk (ahead_order_append) */
    int err;
    struct stat st;
    long long mono;         /* when st was read */
    struct dir_handle *own; /* the directory it opened, kept by the job */
    dos_listing *read;      /* and read through it, held by nobody yet */
    uint32_t down;          /* the next of its entries to go down into */
    bool taking;            /* the main thread waits to take it: never given up */
    /* its parent was let go of while it was read: its helper gives it
     * back once done, for no one will take it */
    bool orphan;
    /* set with JOB_DONE, for a wait that does not take the lock at every
     * look (which would keep the helper from setting it) */
    std::atomic<bool> finished;
};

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

/* The status jobs queued, in the order asked for: a ring of (use, slot)
 * that only the main thread adds to, at its tail, and the helpers take
 * from, at its head.  A job taken back stays in it until a helper passes
 * it by, so it has room for more than the window. */
enum { RING = 4 * AHEAD_WINDOW };
/* The main thread's index of the status jobs not free by their paths: a
 * table open by linear probing, twice the window, of slots (-1 for none),
 * each with its path's hash, so that a probe reads no job (a helper may
 * have written its line last) but the one it finds. */
enum { INDEX_SIZE = 2 * AHEAD_WINDOW };
struct index_entry {
    int job;
    size_t hash;
};

/* Room for the directory jobs, each made the first time the window
 * reaches it: the room past what a run's window ever held is never
 * touched, so a window that never widened costs no memory for it.  Every
 * index below made is a job, free or not, and the searches of the jobs
 * (under mu) stop at made, so such a window costs no time either. */
struct dir_jobs {
    alignas(dir_job) unsigned char room[DIR_WINDOW_SLOW][sizeof(dir_job)];
    int made = 0;
    dir_job &operator[](int i) {
        assert(i >= 0 && i < DIR_WINDOW_SLOW);
        return *std::launder(reinterpret_cast<dir_job *>(room[i]));
    }
    const dir_job &operator[](int i) const {
        assert(i >= 0 && i < DIR_WINDOW_SLOW);
        return *std::launder(reinterpret_cast<const dir_job *>(room[i]));
    }
    /* A new free job at the end: its index, or -1 when there is no room. */
    int make(void) {
        if (made == DIR_WINDOW_SLOW) return -1;
        std::construct_at(reinterpret_cast<dir_job *>(room[made]));
        return made++;
    }
};

struct pool;
/* What a helper is started with: its pool, and whether it reads statuses
 * too. */
struct helper_arg {
    pool *p;
    bool statuses;
};

/* Everything the pool changes as it runs, in one place: the main thread
 * and the helpers reach it through the one handle they are given. */
struct pool {
    ahead_job jobs[AHEAD_WINDOW];
    dir_jobs dirs;
    spin_lock mu;
    std::condition_variable_any work;
    std::condition_variable_any work_dirs;
    std::atomic<uint64_t> ring[RING];
    std::atomic<uint64_t> ring_head{0}, ring_tail{0};
    /* the directory jobs queued, the walk's nearest first; under mu */
    int dirq[DIR_WINDOW_SLOW];
    int dirq_len = 0;
    int dirs_used = 0;  /* directory jobs not free, under mu */
    int dir_window = 0; /* set before the helpers start, widened under mu */
    /* The directory reads done and those of them that were slow, counted
     * by the helpers; the main thread looks at them to widen the pool,
     * once.  A read counts as slow past slow_read_ns (a test may set it). */
    std::atomic<int> reads{0}, slow_reads{0};
    std::atomic<long long> slow_read_ns{SLOW_READ_NS};
    bool widened = false;
    pthread_t thread_ids[HELPERS_MAX];
    helper_arg helper_args[HELPERS_MAX];
    int started = 0; /* helpers running, the first started of thread_ids */
    bool stopping = false;
    /* helpers waiting for work, changed under mu: those that read
     * statuses too, and those that read directories only */
    std::atomic<int> idle{0}, idle_dirs{0};
    std::atomic<int> queued{0};    /* directory jobs queued, for a look without mu */
    std::atomic<int> dirs_live{0}; /* dirs_used, likewise */
    std::atomic<bool> stop_seen{false};
    int helpers = -1;            /* unknown until the first use */
    bool exit_hooked = false;    /* ahead_stop runs at the exit */
    int in_use = 0;              /* status jobs not free: the main thread's count */
    std::vector<int> free_slots; /* the free slots */
    index_entry index[INDEX_SIZE];
    bool index_ready = false;
    int abandoned_count = 0; /* jobs out of the index, not yet cleared */
    /* The status helpers are behind (statuses_behind), and the main
     * thread's own note of it: whether it is, and how many statuses in a
     * row it found ready. */
    std::atomic<bool> behind{false};
    bool wait_behind = false;
    int wait_ready = 0;
};

/* The one pool, made at start-up, before main: should the small
 * allocations of its condition variables fail there, the program could
 * not run at all.  Only the entry points below name it. */
static pool g_pool;  // NOLINT(cert-err58-cpp)

#ifndef NDEBUG
/* What the comments say runs under the lock does: or no helper runs, when
 * the main thread alone touches the jobs (ahead_stop gives them up so). */
static bool mu_held(const pool &p) { return p.mu.held_here() || p.started == 0; }
#endif

static void queued_changed(pool &p) { p.queued.store(p.dirq_len, std::memory_order_relaxed); }

/* Whether a helper has something to do, for a look without p.mu. */
static bool work_waiting(const pool &p) {
    return p.queued.load() > 0 || p.ring_head.load() != p.ring_tail.load();
}

/* Wakes one sleeping helper that reads statuses.  The lock, taken and
 * let go, orders the wake after a helper's look at the work: it has
 * either not looked yet (and sees what was just queued) or is waiting
 * already. */
static void wake_one(pool &p) {
    { std::lock_guard<spin_lock> lk(p.mu); }
    p.work.notify_one();
}

/* Wakes one sleeping helper that reads directories only, for statuses
 * (see wake_one). */
static void wake_dirs_only(pool &p) {
    { std::lock_guard<spin_lock> lk(p.mu); }
    p.work_dirs.notify_one();
}

/* Wakes one sleeping helper for a directory, one that reads nothing else
 * first; called with p.mu held. */
static void wake_for_dirs(pool &p) {
    assert(mu_held(p));
    if (p.idle_dirs.load() > 0)
        p.work_dirs.notify_one();
    else if (p.idle.load() > 0)
        p.work.notify_one();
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

/* ---- directory jobs (under p.mu) ---------------------------------------- */

static size_t name_hash(const char *name) { return std::hash<std::string_view>{}(name); }

/* The job for name in parent.  A parent none of whose loans is out has
 * none: only the thread that keeps a handle queues jobs in it. */
static int dir_find(const pool &p, const dir_handle *parent, const char *name) {
    if (!dir_handle_lent(parent)) return -1;
    size_t hash = name_hash(name);
    for (int i = 0; i < p.dirs.made; ++i) {
        const dir_job &j = p.dirs[i];
        if (j.state != JOB_FREE && j.parent == parent && j.hash == hash && j.name == name) return i;
    }
    return -1;
}

/* Sets the parent of the job j, lent to it: the loan of the one before
 * goes back (the last closes it). */
static void dir_parent(pool &p, dir_job &j, dir_handle *parent) {
    assert(mu_held(p));
    (void)p;
    if (j.parent) dir_handle_return(j.parent);
    j.parent = parent;
    if (parent) dir_handle_lend(parent);
}

static void dir_free(pool &p, int i);
static void dir_unqueue(pool &p, int i);

/* Gives up the job i, queued or read, with what it read. */
static void dir_evict(pool &p, int i) {
    assert(mu_held(p));
    dir_job &j = p.dirs[i];
    if (j.state == JOB_QUEUED) {
        dir_unqueue(p, i);
    } else {
        /* open still while a job below it has a loan of it */
        if (j.own) dir_handle_let_go(j.own);
        free(j.read);
        j.own = nullptr;
        j.read = nullptr;
    }
    dir_free(p, i);
}

/* The job farthest on in the walk's order past order that may be given
 * up: queued, or read with no job below it; -1 for none. */
static int dir_farthest(const pool &p, const std::string &order) {
    int far = -1;
    for (int i = 0; i < p.dirs.made; ++i) {
        const dir_job &j = p.dirs[i];
        bool may = j.state == JOB_QUEUED ||
                   (j.state == JOB_DONE && !j.taking && !(j.own && dir_handle_lent(j.own)));
        if (may && j.order > order && (far < 0 || j.order > p.dirs[far].order)) far = i;
    }
    return far;
}

/* A free job for the directory at order in the walk.  With the window
 * full, the job farthest on is given up for it, if that is farther: the
 * walk takes the directories nearest first, and a window full of those
 * it comes to later leaves it to read the next ones itself. */
static int dir_slot(pool &p, const std::string &order) {
    assert(mu_held(p));
    if (p.dirs_used >= p.dir_window) {
        int far = dir_farthest(p, order);
        if (far < 0) return -1;
        dir_evict(p, far);
    }
    int i = 0;
    while (i < p.dirs.made && p.dirs[i].state != JOB_FREE) ++i;
    if (i == p.dirs.made && p.dirs.make() < 0) return -1;
    p.dirs[i].parent = nullptr; /* a free job has no loan */
    ++p.dirs_used;
    p.dirs_live.store(p.dirs_used, std::memory_order_relaxed);
    return i;
}

static void dir_free(pool &p, int i) {
    assert(mu_held(p));
    dir_parent(p, p.dirs[i], nullptr);
    p.dirs[i].state = JOB_FREE;
    --p.dirs_used;
    p.dirs_live.store(p.dirs_used, std::memory_order_relaxed);
}

/* Queues the job i, in the walk's order. */
static void dir_queue(pool &p, int i, dir_handle *parent, const char *name) {
    assert(mu_held(p));
    dir_job &j = p.dirs[i];
    dir_parent(p, j, parent);
    j.name = name;
    j.hash = name_hash(name);
    j.own = nullptr;
    j.read = nullptr;
    j.down = 0;
    j.taking = false;
    j.orphan = false;
    j.state = JOB_QUEUED;
    j.finished.store(false, std::memory_order_relaxed);
    int at = p.dirq_len;
    while (at > 0 && p.dirs[p.dirq[at - 1]].order > j.order) {
        p.dirq[at] = p.dirq[at - 1];
        --at;
    }
    p.dirq[at] = i;
    ++p.dirq_len;
    queued_changed(p);
}

static void dir_unqueue(pool &p, int i) {
    assert(mu_held(p));
    int at = 0;
    while (at < p.dirq_len && p.dirq[at] != i) ++at;
    if (at == p.dirq_len) return;
    for (; at + 1 < p.dirq_len; ++at) p.dirq[at] = p.dirq[at + 1];
    --p.dirq_len;
    queued_changed(p);
}

/* From the job i, read and not yet taken, the subdirectories the walk
 * will enter are queued, as far as the window has room: how many were. */
static int dir_go_down(pool &p, int i) {
    assert(mu_held(p));
    dir_job &j = p.dirs[i];
    if (j.err || !j.read || p.stopping) return 0;
    const dos_listing &l = *j.read;
    int queued = 0;
    for (; j.down < l.count; ++j.down) {
        const dos_entry &e = listing_entries(l)[j.down];
        if (!walk_enters(e)) continue;
        std::string order = j.order;
        ahead_order_append(order, j.down);
        int c = dir_slot(p, order);
        if (c < 0) break;
        p.dirs[c].order = std::move(order);
        dir_queue(p, c, j.own, entry_host(l, e));
        ++queued;
    }
    return queued;
}

/* A slot was freed: the read directory nearest in the walk's order that
 * the window had no room to go down from goes on down. */
static void dirs_go_down_more(pool &p) {
    assert(mu_held(p));
    while (p.dirs_used < p.dir_window) {
        int best = -1;
        for (int i = 0; i < p.dirs.made; ++i) {
            const dir_job &j = p.dirs[i];
            if (j.state != JOB_DONE || !j.read || j.down >= j.read->count) continue;
            if (best < 0 || j.order < p.dirs[best].order) best = i;
        }
        if (best < 0) return;
        if (dir_go_down(p, best) == 0 && p.dirs[best].down < p.dirs[best].read->count) return;
    }
    if (p.dirq_len > 0) wake_for_dirs(p);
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
static void note_read(pool &p, long long start) {
    p.reads.fetch_add(1, std::memory_order_relaxed);
    if (mono_ns() - start > p.slow_read_ns.load(std::memory_order_relaxed))
        p.slow_reads.fetch_add(1, std::memory_order_relaxed);
}

static void run_dir(pool &p, dir_job &j) {
    j.own = nullptr;
    j.read = nullptr;
    long long start = mono_ns();
    int fd = open_subdir(j.parent->fd, j.name.c_str());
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
    note_read(p, start);
    j.own = dir_handle_new(fd);
    if (!j.own) {
        free(j.read);
        j.read = nullptr;
        j.err = ENOMEM;
        return;
    }
    j.err = 0;
}

/* Runs one directory job, taken from the queue under lk, and goes on down
 * from it; an idle helper is woken when there is more than this one's
 * next job. */
static void helper_dir(pool &p, std::unique_lock<spin_lock> &lk) {
    int i = p.dirq[0];
    dir_unqueue(p, i);
    dir_job &j = p.dirs[i];
    j.state = JOB_RUNNING;
    lk.unlock();
    run_dir(p, j);
    lk.lock();
    if (j.orphan) {
        j.state = JOB_DONE;
        dir_evict(p, i);
        return;
    }
    j.state = JOB_DONE;
    j.finished.store(true, std::memory_order_release);
    if (dir_go_down(p, i) > 1) wake_for_dirs(p);
}

/* Claims up to a batch of the status jobs queued, in their order: how
 * many, their slots in batch.  The entries are read before the head moves
 * past them: until it does, the main thread does not write over them. */
static int claim_statuses(pool &p, int *batch, uint64_t most) {
    uint64_t h = p.ring_head.load(std::memory_order_acquire);
    for (;;) {
        uint64_t t = p.ring_tail.load(std::memory_order_acquire);
        if (h >= t) return 0;
        uint64_t n = t - h < most ? t - h : most;
        uint64_t e[BATCH];
        for (uint64_t k = 0; k < n; ++k)
            e[k] = p.ring[(h + k) % RING].load(std::memory_order_relaxed);
        if (!p.ring_head.compare_exchange_weak(h, h + n, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            continue;
        int m = 0;
        for (uint64_t k = 0; k < n; ++k) {
            ahead_job &j = p.jobs[(uint32_t)e[k]];
            uint32_t w = job_word((uint32_t)(e[k] >> 32), JOB_QUEUED);
            /* a job taken back, or its slot used again since, is passed by */
            if (j.word.compare_exchange_strong(w, w - JOB_QUEUED + JOB_RUNNING,
                                               std::memory_order_acquire,
                                               std::memory_order_relaxed))
                batch[m++] = (int)(uint32_t)e[k];
        }
        if (m > 0) return m;
        h = p.ring_head.load(std::memory_order_acquire);
    }
}

/* Runs up to most (at most a batch) of the status jobs queued: how many. */
static int run_statuses(pool &p, uint64_t most) {
    int batch[BATCH];
    int n = claim_statuses(p, batch, most);
    for (int k = 0; k < n; ++k) {
        ahead_job &j = p.jobs[batch[k]];
        uint32_t w = j.word.load(std::memory_order_relaxed);
        run_status(j);
        /* read: the directory is the keeper's again, closed now should it
         * have let it go meanwhile */
        if (j.loan) dir_handle_return(j.loan);
        j.word.store(w - JOB_RUNNING + JOB_DONE, std::memory_order_release);
    }
    return n;
}

/* The status helpers are behind: the main thread found the status it
 * wanted still being read.  Then a helper that reads directories only
 * reads statuses too, until BEHIND_RUN statuses in a row were ready. */
static bool statuses_behind(const pool &p) {
    return p.behind.load(std::memory_order_relaxed) &&
           p.ring_tail.load(std::memory_order_relaxed) !=
               p.ring_head.load(std::memory_order_relaxed);
}

/* The main thread's note of one status taken: whether it had to wait. */
static void note_wait(pool &p, bool waited) {
    p.wait_ready = waited ? 0 : p.wait_ready + 1;
    bool now = waited || (p.wait_behind && p.wait_ready < BEHIND_RUN);
    if (now == p.wait_behind) return;
    p.behind.store(p.wait_behind = now, std::memory_order_relaxed);
    if (now && p.idle_dirs.load(std::memory_order_relaxed) > 0) wake_dirs_only(p);
}

static bool dir_work_waiting(const pool &p) { return p.queued.load() > 0 || statuses_behind(p); }

/* A helper runs jobs until there are none, directories first; then it
 * waits a little for more without sleeping, since waking a sleeping
 * thread costs more than many status reads, and only then sleeps until it
 * is woken.  One past STATUS_HELPERS reads directories only, and
 * statuses while the main thread finds them behind. */
static void helper_run(pool &p, bool statuses) {
    host_mark_helper();
    bool (*waiting)(const pool &) = statuses ? work_waiting : dir_work_waiting;
    for (;;) {
        long long until = mono_ns() + SPIN_NS;
        while (!waiting(p) && !p.stop_seen.load(std::memory_order_relaxed) && mono_ns() < until)
            spin_pause();
        if (p.queued.load(std::memory_order_relaxed) > 0) {
            std::unique_lock<spin_lock> lk(p.mu);
            if (p.stopping) return;
            if (p.dirq_len > 0) helper_dir(p, lk);
            continue;
        }
        if (p.stop_seen.load(std::memory_order_relaxed)) return;
        if (((statuses || statuses_behind(p)) && run_statuses(p, BATCH) > 0) || waiting(p))
            continue;
        std::unique_lock<spin_lock> lk(p.mu);
        std::atomic<int> &idle = statuses ? p.idle : p.idle_dirs;
        idle.fetch_add(1);
        (statuses ? p.work : p.work_dirs).wait(lk, [&p, waiting] {
            return p.stopping || waiting(p);
        });
        idle.fetch_sub(1);
        if (p.stopping) return;
    }
}

static void *helper_main(void *arg) {
    const helper_arg *a = (const helper_arg *)arg;
    helper_run(*a->p, a->statuses);
    return nullptr;
}

/* ---- the pool ----------------------------------------------------------- */

/* Once the helpers are counted the pool may run, so from then on a break,
 * the exit and a reset stop it first, and a kept descriptor about to be
 * closed is taken back from its jobs. */
static int pool_threads(pool &p) {
    if (p.helpers < 0) {
        p.helpers = host_helpers_wanted();
        brk_on_stop(ahead_stop);
        dirfd_on_let_go(ahead_let_go);
    }
    return p.helpers + 1;
}

int ahead_threads(void) { return pool_threads(g_pool); }

int dos_reading_ahead(void) { return ahead_threads() > 1; }

/* Starts helpers up to want, the first STATUS_HELPERS of the run (and,
 * on a slow disk, every one) reading statuses too.  The helpers take no
 * signal: every handler runs on the main thread, as in a run without
 * them.  A thread or its stack that cannot be had: the run goes on with
 * the helpers it has. */
static void helpers_start(pool &p, int want, bool all_statuses) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    while (p.started < want) {
        helper_arg &arg = p.helper_args[p.started];
        arg = {&p, all_statuses || p.started < STATUS_HELPERS};
        if (SYS(pthread_create)(&p.thread_ids[p.started], nullptr, helper_main, &arg) != 0) break;
        ++p.started;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* Started at the first job; with none started the run reads everything
 * itself, as with one thread. */
static bool pool_running(pool &p) {
    if (p.started > 0) return true;
    if (pool_threads(p) == 1) return false;
    dir_access_needed(); /* settled once, here, before any helper asks */
    int reserved = dirfd_helper_reserve();
    p.dir_window = reserved < DIR_WINDOW ? reserved : DIR_WINDOW;
    dirfd_table_grow(plat_drives[plat_cur_drive].root_fd);
    p.stopping = false;
    p.stop_seen.store(false);
    p.reads.store(0);
    p.slow_reads.store(0);
    p.widened = false;
    helpers_start(p, p.helpers, false);
    p.helpers = p.started;
    if (p.started == 0) return false;
    if (!p.exit_hooked && atexit(ahead_stop) == 0) p.exit_hooked = true;
    return true;
}

/* The main thread's look at the reads, as it asks for more: once they are
 * found slow, the window widens to what the descriptors reserved for it
 * allow, and the helpers grow to one per processor. */
static void pool_adapt(pool &p) {
    if (p.widened) return;
    int reads = p.reads.load(std::memory_order_relaxed);
    if (reads < READS_SEEN || p.slow_reads.load(std::memory_order_relaxed) * 3 < reads) return;
    p.widened = true;
    {
        std::lock_guard<spin_lock> lk(p.mu);
        p.dir_window = dirfd_helper_reserve();
    }
    if (host_threads_given()) return;
    int want = host_processors() - 1;
    helpers_start(p, want > HELPERS_MAX ? HELPERS_MAX : want, true);
    p.helpers = p.started;
}

/* ---- status jobs ------------------------------------------------------------ */

/* The index slot where path is, or where it would go: its chain ends at
 * the first empty slot. */
static int index_probe(pool &p, const char *path, size_t hash) {
    if (!p.index_ready) {
        for (index_entry &x : p.index) x.job = -1;
        p.index_ready = true;
    }
    for (size_t at = hash % INDEX_SIZE;; at = (at + 1) % INDEX_SIZE) {
        const index_entry &x = p.index[at];
        if (x.job < 0 || (x.hash == hash && p.jobs[x.job].path == path)) return (int)at;
    }
}

/* Takes out of the table the entry in the slot at, moving back those
 * after it in its chain that would no longer be found past the gap. */
static void index_remove(pool &p, int at) {
    int gap = at;
    for (int k = (at + 1) % INDEX_SIZE; p.index[k].job >= 0; k = (k + 1) % INDEX_SIZE) {
        int home = (int)(p.index[k].hash % INDEX_SIZE);
        /* k's entry stays where it is when its home lies after the gap,
         * cyclically, up to k */
        bool stays = gap <= k ? (gap < home && home <= k) : (gap < home || home <= k);
        if (stays) continue;
        p.index[gap] = p.index[k];
        gap = k;
    }
    p.index[gap].job = -1;
}

/* Takes the job i out of the main thread's index: no look-up finds it
 * any more, though its slot stays taken until it is cleared. */
static void job_unindex(pool &p, int i) {
    ahead_job &j = p.jobs[i];
    if (j.abandoned) return;
    index_remove(p, index_probe(p, j.path.c_str(), j.hash));
    j.abandoned = true;
    ++p.abandoned_count;
}

static int job_state(const pool &p, int i) {
    return word_state(p.jobs[i].word.load(std::memory_order_acquire));
}

/* Frees the slot of a finished job.  The slot is free before the job's
 * hold on its listing goes: letting the last hold go may let go of that
 * listing's descriptor, and ahead_let_go then runs here and must not
 * find the job again. */
static void job_clear(pool &p, int i) {
    ahead_job &j = p.jobs[i];
    job_unindex(p, i);
    j.abandoned = false;
    --p.abandoned_count;
    j.word.store(job_word(j.use, JOB_FREE), std::memory_order_relaxed);
    --p.in_use;
    p.free_slots.push_back(i);
    if (j.taken_back && j.loan) dir_handle_return(j.loan);
    j.loan = nullptr;
    dos_listing_ref last = std::move(j.key_listing);
    last.reset();
}

/* Waits, without sleeping, until a helper is done with a directory the
 * main thread is to take: one read, soon over; then the helper's whole
 * run before is seen, through the lock. */
static void wait_finished(pool &p, const std::atomic<bool> &finished) {
    while (!finished.load(std::memory_order_acquire)) spin_pause();
    std::lock_guard<spin_lock> lk(p.mu);
}

/* The same for the main thread, which meanwhile reads the next status
 * queued itself, as a helper would: the helpers are behind. */
static void wait_done_reading(pool &p, int i) {
    while (job_state(p, i) != JOB_DONE)
        if (run_statuses(p, 1) == 0) spin_pause();
}

/* Takes a queued job back unstarted (then it is done, with nothing but
 * its loan); 0, or -1 when a helper has it already. */
static int job_unqueue(pool &p, int i) {
    ahead_job &j = p.jobs[i];
    uint32_t w = job_word(j.use, JOB_QUEUED);
    if (!j.word.compare_exchange_strong(w, job_word(j.use, JOB_DONE), std::memory_order_acquire,
                                        std::memory_order_acquire))
        return -1;
    j.err = ECANCELED;
    j.taken_back = true;
    return 0;
}

/* The job i, done or taken back, for the main thread to take.  A status
 * a helper is reading is waited for: one read, soon over, where the main
 * thread would look its path up again and read it anew. */
static void job_ready(pool &p, int i) {
    bool done = job_state(p, i) == JOB_DONE;
    note_wait(p, !done && job_state(p, i) == JOB_RUNNING);
    if (done) return;
    if (job_unqueue(p, i) == 0) {
        /* the main thread is up with the queue: the rest is wanted soon */
        if (p.idle.load() > 0) wake_one(p);
        return;
    }
    wait_done_reading(p, i);
}

/* Clears the jobs given up that their helpers have finished since. */
static void reap_abandoned(pool &p) {
    for (int i = 0; i < AHEAD_WINDOW && p.abandoned_count > 0; ++i) {
        ahead_job &j = p.jobs[i];
        if (j.abandoned && job_state(p, i) == JOB_DONE) job_clear(p, i);
    }
}

/* ---- giving back -------------------------------------------------------------- */

/* Gives back, under the lock, the directory jobs in parent, whose keeper
 * lets it go: a queued one unstarted, a read one with what it read and
 * the jobs in its own directory.  A running one is its helper's to give
 * back once done; nothing waits for it, its loan keeps parent open. */
static void dirs_give_back(pool &p, dir_handle *parent) {
    assert(mu_held(p));
    for (int i = 0; i < p.dirs.made && dir_handle_lent(parent); ++i) {
        dir_job &j = p.dirs[i];
        if (j.state == JOB_FREE || j.parent != parent) continue;
        if (j.state == JOB_RUNNING) {
            j.orphan = true;
            continue;
        }
        if (j.state == JOB_DONE && j.own) dirs_give_back(p, j.own);
        dir_evict(p, i);
    }
}

void ahead_slow_read_set(long long ns) { g_pool.slow_read_ns.store(ns < 0 ? SLOW_READ_NS : ns); }

void ahead_shape(int *helpers, int *dir_window) {
    pool &p = g_pool;
    *helpers = p.started;
    std::lock_guard<spin_lock> lk(p.mu);
    *dir_window = p.dir_window;
}

int ahead_dirs_waiting(void) {
    pool &p = g_pool;
    std::lock_guard<spin_lock> lk(p.mu);
    int n = p.dirq_len;
    for (int i = 0; i < p.dirs.made; ++i)
        if (p.dirs[i].state == JOB_RUNNING) ++n;
    return n;
}

void ahead_stop(void) {
    pool &p = g_pool;
    /* as many as wanted at the next start: a thread that could not be had
     * before may be then */
    p.helpers = -1;
    if (p.started == 0) return;
    {
        std::lock_guard<spin_lock> lk(p.mu);
        p.stopping = true;
        p.stop_seen.store(true);
        p.dirq_len = 0;
        queued_changed(p);
    }
    p.work.notify_all();
    p.work_dirs.notify_all();
    while (p.started > 0) pthread_join(p.thread_ids[--p.started], nullptr);
    /* the helpers are gone, none mid-read: what is left is given up with
     * no lock, a queued job unread and a read one with what it read */
    for (int i = 0; i < p.dirs.made; ++i)
        if (p.dirs[i].state != JOB_FREE) dir_evict(p, i);
    p.ring_head.store(p.ring_tail.load());
    for (int i = 0; i < AHEAD_WINDOW; ++i) {
        if (job_state(p, i) == JOB_FREE) continue;
        job_unqueue(p, i); /* with its loan, returned as it is cleared */
        job_clear(p, i);
    }
}

/* What the pool queued in h is of no more use to its keeper, who lets it
 * go: given back, so that its loans go back soon and the window has room.
 * What a helper reads through it now goes on, the descriptor open for it
 * by its loan. */
void ahead_let_go(struct dir_handle *h) {
    pool &p = g_pool;
    if (!h || !dir_handle_lent(h)) return;
    if (p.dirs_live.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<spin_lock> lk(p.mu);
        dirs_give_back(p, h);
    }
    for (int i = 0; i < AHEAD_WINDOW && p.in_use > 0 && dir_handle_lent(h); ++i) {
        ahead_job &j = p.jobs[i];
        if (j.loan == h && job_unqueue(p, i) == 0) job_clear(p, i);
    }
}

int ahead_room(enum ahead_kind kind) {
    pool &p = g_pool;
    if (!pool_running(p)) return 0;
    pool_adapt(p);
    /* a full window gives up the directories farther on for nearer ones */
    if (kind == AHEAD_DIR) return p.dir_window;
    if (AHEAD_WINDOW - p.in_use <= 0) reap_abandoned(p);
    return AHEAD_WINDOW - p.in_use;
}

void ahead_kick(void) {
    pool &p = g_pool;
    if (p.in_use == 0 && p.dirs_live.load(std::memory_order_relaxed) == 0) return;
    if (p.idle.load() > 0 && p.ring_head.load() != p.ring_tail.load()) wake_one(p);
    if (dir_work_waiting(p) && p.idle.load() + p.idle_dirs.load() > 0) {
        std::lock_guard<spin_lock> lk(p.mu);
        wake_for_dirs(p);
    }
}

/* ---- directories ---------------------------------------------------------- */

int ahead_dir(struct dir_handle *parent, const std::string &order, const char *name) {
    pool &p = g_pool;
    if (!pool_running(p)) return 0;
    std::lock_guard<spin_lock> lk(p.mu);
    if (dir_find(p, parent, name) >= 0) return 0;
    int i = dir_slot(p, order);
    if (i < 0) return -1;
    p.dirs[i].order = order;
    dir_queue(p, i, parent, name);
    return 0;
}

int ahead_take_dir(struct dir_handle *parent, const char *name, struct ahead_dir_result *out) {
    pool &p = g_pool;
    if (p.dirs_live.load(std::memory_order_relaxed) == 0) return -1;
    std::unique_lock<spin_lock> lk(p.mu);
    int i = dir_find(p, parent, name);
    if (i < 0) return -1;
    dir_job &j = p.dirs[i];
    if (j.state == JOB_QUEUED) {
        /* the walk is up with the helpers: it reads this one itself */
        dir_unqueue(p, i);
        dir_free(p, i);
        return -1;
    }
    if (j.state == JOB_RUNNING) {
        /* half read: the rest of the read is shorter than another read
         * from its start would be; marked, so that no helper gives it up
         * meanwhile */
        j.taking = true;
        lk.unlock();
        wait_finished(p, j.finished);
        lk.lock();
    }
    int ok = j.err == 0 && j.read;
    if (ok) {
        out->own = j.own;
        out->st = j.st;
        out->mono = j.mono;
        out->read = j.read;
        out->down = j.down;
    }
    j.own = nullptr;
    j.read = nullptr;
    dir_free(p, i);
    /* the helpers go on down once a quarter of the window is free: a
     * wake-up for every directory taken would cost the walk more than
     * its read */
    if (p.dir_window - p.dirs_used >= p.dir_window / 4) dirs_go_down_more(p);
    return ok ? 0 : -1;
}

/* ---- statuses --------------------------------------------------------------- */

static int free_slot(pool &p) {
    if (p.free_slots.empty() && p.in_use == 0)
        for (int i = AHEAD_WINDOW; i-- > 0;) p.free_slots.push_back(i);
    if (AHEAD_WINDOW - p.in_use <= 0 || p.free_slots.empty()) reap_abandoned(p);
    if (AHEAD_WINDOW - p.in_use <= 0 || p.free_slots.empty()) return -1;
    int i = p.free_slots.back();
    p.free_slots.pop_back();
    return i;
}

/* Queues the job i, filled in; -1 when the ring has no room.  A helper
 * is woken only when one is idle and a batch waits: a busy one takes the
 * jobs when it is done with its own, and the main thread's ahead_kick
 * wakes one for fewer. */
static int submit(pool &p, int i) {
    ahead_job &j = p.jobs[i];
    uint64_t t = p.ring_tail.load(std::memory_order_relaxed);
    if (t - p.ring_head.load(std::memory_order_acquire) >= RING) return -1;
    ++j.use;
    j.word.store(job_word(j.use, JOB_QUEUED), std::memory_order_release);
    p.ring[t % RING].store((uint64_t)j.use << 32 | (uint32_t)i, std::memory_order_relaxed);
    /* No fence orders this before the look at the idle helpers below: one
     * going to sleep just now may miss the job, and is woken by a later
     * submit or take, which see it idle.  A missed wake-up costs time only:
     * the main thread never waits for a queued job, it takes it back. */
    p.ring_tail.store(t + 1, std::memory_order_release);
    ++p.in_use;
    uint64_t queued = t + 1 - p.ring_head.load(std::memory_order_relaxed);
    if (p.idle.load(std::memory_order_relaxed) > 0 && queued % BATCH == 0)
        wake_one(p);
    else if (queued % BATCH == 0 && p.idle_dirs.load(std::memory_order_relaxed) > 0 &&
             p.behind.load(std::memory_order_relaxed))
        wake_dirs_only(p);
    return 0;
}

static size_t path_hash(const char *path) { return std::hash<std::string_view>{}(path); }

int ahead_status(const char *path, int root_fd, const struct dos_target &t,
                 const std::string &host_dir) {
    pool &p = g_pool;
    if (!pool_running(p) || t.kind != TARGET_NAME || !t.entry || !t.listing) return 0;
    size_t hash = path_hash(path);
    int at = index_probe(p, path, hash);
    if (p.index[at].job >= 0) return 0;
    int i = free_slot(p);
    if (i < 0) return -1;
    ahead_job &j = p.jobs[i];
    const char *name = entry_host(*t.listing, *t.entry);
    j.by_path = listing_fd(*t.listing) < 0;
    j.dirfd = j.by_path ? root_fd : listing_fd(*t.listing);
    j.loan = j.by_path ? nullptr : t.listing->fd_handle;
    assert(j.by_path || j.loan);
    j.taken_back = false;
    /* into the room of the slot's last use: no allocation for most */
    if (j.by_path)
        host_join_into(j.name, host_dir, name);
    else
        j.name.assign(name);
    j.path = path;
    j.hash = hash;
    j.abandoned = false;
    /* lent before it is queued: a helper may read it at once */
    if (j.loan) dir_handle_lend(j.loan);
    if (submit(p, i) != 0) {
        if (j.loan) dir_handle_return(j.loan);
        j.loan = nullptr;
        p.free_slots.push_back(i);
        return -1;
    }
    j.key_listing = t.listing;
    /* free_slot may have cleared jobs and moved the chain: found again */
    p.index[index_probe(p, path, hash)] = {i, hash};
    return 0;
}

int ahead_take_status(const char *path, struct stat *st, unsigned char *attrib) {
    pool &p = g_pool;
    if (p.in_use == 0) return -1;
    int at = index_probe(p, path, path_hash(path));
    int i = p.index[at].job;
    if (i < 0) return -1;
    ahead_job &j = p.jobs[i];
    job_ready(p, i);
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
    job_clear(p, i);
    return ok ? 0 : -1;
}
