/*
 * posix_ahead.cpp - reading ahead on helper threads.
 *
 * While the main thread works through one directory or one group, a few
 * helper threads read what it will ask for next: the listings of the
 * directories the walk enters next, and the status of the copies the
 * groups show next.  A helper only reads.  It opens a directory from a
 * descriptor the main thread holds open for it, reads it, or reads a
 * file's status; it never writes, deletes, renames or prints, and it
 * touches nothing shared but its own job.  The main thread takes a result
 * only as the cache's rules would take what it read itself: by the
 * identity the listing showed, and only while it is fresh.
 *
 * The jobs live in a fixed window.  A descriptor a job uses stays open
 * until the job is done: whoever closes one first calls ahead_fd_closing,
 * which takes back the jobs not yet started and waits for a running one.
 * With one thread (UNTWINE_THREADS=1) there is no helper and nothing here
 * runs: every read is the main thread's own, as it always was.
 */
#include "platform/posix_internal.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>

/* At most AHEAD_WINDOW jobs at once; of them, directory jobs (each holds
 * a descriptor until it is taken) at most DIR_WINDOW. */
enum { AHEAD_WINDOW = 512, DIR_WINDOW = 128, HELPERS_MAX = 15, HELPERS_DEFAULT_MAX = 2, BATCH = 8 };
/* How long a helper out of work waits for more before it sleeps. */
static const long long SPIN_NS = 200LL * 1000;

enum job_state { JOB_FREE, JOB_QUEUED, JOB_RUNNING, JOB_DONE };

struct ahead_job {
    /* set by the main thread while the job is free; read by its helper */
    enum ahead_kind kind;
    int dirfd;        /* held or kept directory; the root for a path */
    bool by_path;     /* name is a path below the root, opened beneath it */
    std::string name; /* a host name in dirfd, or that path */
    /* set by the helper; read by the main thread once the job is done */
    int err;
    struct stat st;
    long long mono;    /* when st was read */
    int fd;            /* a directory job: the directory it opened */
    dos_listing *read; /* and read through it, held by nobody yet */
    /* the main thread's own */
    bool abandoned; /* out of the indexes: cleared once done */
    dos_listing_ref key_listing;
    const void *key;  /* the entry (a directory job) or the path's slot */
    std::string path; /* a status job: the DOS path asked for */
    int state;        /* under g_mu, always */
    /* set with JOB_DONE, for a wait that does not take the lock at every
     * look (which would keep the helper from setting it) */
    std::atomic<bool> finished;
};

static ahead_job g_jobs[AHEAD_WINDOW];
static std::mutex g_mu;
static std::condition_variable g_work;
/* queued jobs, next first: statuses in the order asked for, directories
 * newest first (the walk asks for the nearest last) */
/* A ring of the queued slots, room for every job: no allocation. */
struct job_queue {
    int at[AHEAD_WINDOW];
    int head, count;
    bool empty() const { return count == 0; }
    size_t size() const { return (size_t)count; }
    int front() const { return at[head]; }
    void pop_front() {
        head = (head + 1) % AHEAD_WINDOW;
        --count;
    }
    void push_front(int i) {
        head = (head + AHEAD_WINDOW - 1) % AHEAD_WINDOW;
        at[head] = i;
        ++count;
    }
    void push_back(int i) { at[(head + count++) % AHEAD_WINDOW] = i; }
    void clear() { head = count = 0; }
    /* takes i out, the others keeping their order */
    void remove(int i) {
        for (int k = 0; k < count; ++k) {
            if (at[(head + k) % AHEAD_WINDOW] != i) continue;
            for (int m = k; m + 1 < count; ++m)
                at[(head + m) % AHEAD_WINDOW] = at[(head + m + 1) % AHEAD_WINDOW];
            --count;
            return;
        }
    }
};
static job_queue g_queue;
static std::vector<std::thread> g_threads;
static bool g_stopping;
static int g_idle;                   /* helpers waiting for work, under g_mu */
static std::atomic<int> g_queued{0}; /* g_queue's size, for a look without g_mu */
static std::atomic<bool> g_stop_seen{false};
static int g_helpers = -1;      /* unknown until the first use */
static int g_in_use;            /* jobs not free: the main thread's count */
static int g_dirs_in_use;       /* of them, directory jobs */
static std::vector<int> g_free; /* the free slots */
/* the main thread's indexes of the jobs not free */
static std::unordered_map<const void *, int> g_by_entry;
static std::unordered_map<std::string, int> g_by_path;
static std::unordered_map<int, int> g_fd_jobs; /* descriptor: the jobs not free that use it */

/* ---- the helpers ------------------------------------------------------ */

static thread_local bool tl_helper = false;

bool ahead_on_helper(void) { return tl_helper; }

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

static void run_dir(ahead_job &j) {
    j.fd = -1;
    j.read = nullptr;
    int fd;
    do {
        fd = SYS(openat)(j.dirfd, j.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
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
    j.err = 0;
    j.fd = fd;
}

/* A pause in a busy wait, for the processor's sake. */
static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

/* A helper takes the jobs queued in batches and runs until the queue is
 * empty; then it waits a little for more without sleeping, since waking a
 * sleeping thread costs more than many status reads, and only then
 * sleeps until the main thread wakes it. */
static void helper_main(void) {
    tl_helper = true;
    for (;;) {
        long long until = mono_ns() + SPIN_NS;
        while (g_queued.load(std::memory_order_relaxed) == 0 &&
               !g_stop_seen.load(std::memory_order_relaxed) && mono_ns() < until)
            cpu_relax();
        std::unique_lock<std::mutex> lk(g_mu);
        if (g_queue.empty() && !g_stopping) {
            ++g_idle;
            g_work.wait(lk, [] { return g_stopping || !g_queue.empty(); });
            --g_idle;
        }
        if (g_stopping) return;
        int batch[BATCH];
        int n = 0;
        /* a directory is a job long enough on its own */
        while (n < BATCH && !g_queue.empty()) {
            int i = g_queue.front();
            if (n > 0 && g_jobs[i].kind == AHEAD_DIR) break;
            g_queue.pop_front();
            g_jobs[i].state = JOB_RUNNING;
            batch[n++] = i;
            if (g_jobs[i].kind == AHEAD_DIR) break;
        }
        g_queued.store((int)g_queue.size(), std::memory_order_relaxed);
        lk.unlock();
        for (int k = 0; k < n; ++k) {
            ahead_job &j = g_jobs[batch[k]];
            if (j.kind == AHEAD_STATUS)
                run_status(j);
            else
                run_dir(j);
            std::lock_guard<std::mutex> done(g_mu);
            j.state = JOB_DONE;
            j.finished.store(true, std::memory_order_release);
        }
    }
}

/* ---- the pool ----------------------------------------------------------- */

/* UNTWINE_THREADS: the threads of the run, the main one included; 1 for
 * none but it.  By default one per processor, at most four helpers. */
static bool g_asked; /* UNTWINE_THREADS named the count */

static int helpers_wanted(void) {
    const char *v = getenv("UNTWINE_THREADS");
    if (v && *v) {
        char *end;
        long n = strtol(v, &end, 10);
        if (*end == '\0' && n >= 1) {
            g_asked = true;
            return n - 1 > HELPERS_MAX ? HELPERS_MAX : (int)(n - 1);
        }
    }
    unsigned cpus = std::thread::hardware_concurrency();
    int n = cpus > 1 ? (int)cpus - 1 : 0;
    return n > HELPERS_DEFAULT_MAX ? HELPERS_DEFAULT_MAX : n;
}

int ahead_threads(void) {
    if (g_helpers < 0) g_helpers = helpers_wanted();
    return g_helpers + 1;
}

int dos_reading_ahead(void) { return ahead_threads() > 1; }

/* Started at the first job.  The helpers take no signal: every handler
 * runs on the main thread, as in a run without them. */
/*
 * Helpers cost the main thread something at every job (the hand-over, and
 * the kernel's own locks that threads of one process share), which pays
 * only where a read is slow (a cold disk, a network) or there are many.
 * By default they start once the walk has read WORTH_DIRS directories
 * itself, or once its reads take WORTH_NS on average; a count named in
 * UNTWINE_THREADS starts them at once.
 */
enum { WORTH_DIRS = 8192, WORTH_SAMPLE = 64 };
static const long long WORTH_NS = 40LL * 1000;
static long long g_reads, g_read_ns;
static bool g_worth;

void ahead_note_read(long long ns) {
    if (g_worth) return;
    ++g_reads;
    g_read_ns += ns;
    if (g_reads >= WORTH_DIRS || (g_reads >= WORTH_SAMPLE && g_read_ns / g_reads > WORTH_NS))
        g_worth = true;
}

static bool pool_running(void) {
    if (!g_threads.empty()) return true;
    if (ahead_threads() == 1) return false;
    if (!g_asked && !g_worth) return false;
    dir_access_needed(); /* settled once, here, before any helper asks */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    g_stopping = false;
    g_stop_seen.store(false);
    for (int i = 0; i < g_helpers; ++i) g_threads.emplace_back(helper_main);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    static bool hooked;
    if (!hooked && atexit(ahead_stop) == 0) hooked = true;
    return true;
}

/* Takes the job i out of the main thread's indexes: no look-up finds it
 * any more, though its slot stays taken until it is cleared. */
static int g_abandoned; /* jobs out of the indexes, not yet cleared */

static void job_unindex(int i) {
    ahead_job &j = g_jobs[i];
    if (j.abandoned) return;
    if (j.kind == AHEAD_DIR)
        g_by_entry.erase(j.key);
    else
        g_by_path.erase(j.path);
    j.abandoned = true;
    ++g_abandoned;
}

/* Gives back what a finished job holds and frees its slot.  The slot is
 * free before the job's hold on its listing goes: letting the last hold go
 * may close that listing's descriptor, and ahead_fd_closing then runs here
 * and must not find the job again. */
static void job_clear(int i) {
    ahead_job &j = g_jobs[i];
    if (j.kind == AHEAD_DIR) {
        if (j.read) free(j.read);
        if (j.fd >= 0) SYS(close)(j.fd);
    }
    j.read = nullptr;
    j.fd = -1;
    job_unindex(i);
    j.abandoned = false;
    --g_abandoned;
    auto fit = g_fd_jobs.find(j.dirfd);
    if (fit != g_fd_jobs.end() && --fit->second == 0) g_fd_jobs.erase(fit);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        j.state = JOB_FREE;
    }
    --g_in_use;
    if (j.kind == AHEAD_DIR) --g_dirs_in_use;
    g_free.push_back(i);
    dos_listing_ref last = std::move(j.key_listing);
    last.reset();
}

/* The state of the job i, as the lock shows it. */
static int state_of(int i) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_jobs[i].state;
}

/* Waits, without sleeping, until a helper is done with the job i: one
 * read of a directory or a status, soon over. */
static void wait_done(int i) {
    while (!g_jobs[i].finished.load(std::memory_order_acquire)) cpu_relax();
    (void)state_of(i); /* and the helper's whole run before, through the lock */
}

/* Takes a queued job back unstarted (then it is done, with nothing); 0,
 * or -1 when a helper has it already.  Called with g_mu held. */
static int job_unqueue(int i) {
    ahead_job &j = g_jobs[i];
    if (j.state != JOB_QUEUED) return -1;
    g_queue.remove(i);
    g_queued.store((int)g_queue.size(), std::memory_order_relaxed);
    j.err = ECANCELED;
    j.fd = -1;
    j.read = nullptr;
    j.state = JOB_DONE;
    j.finished.store(true, std::memory_order_relaxed);
    return 0;
}

/* The job i, done or taken back, for the main thread to take.  A status
 * a helper is reading is left to it, and cleared later: -1, and the main
 * thread reads it itself rather than wait for a wake-up. */
static int job_ready(int i) {
    ahead_job &j = g_jobs[i];
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (j.state == JOB_DONE) return 0;
        if (job_unqueue(i) == 0) {
            /* the main thread is up with the queue: the rest is wanted soon */
            if (g_idle > 0) g_work.notify_one();
            return 0;
        }
    }
    if (j.kind == AHEAD_DIR) {
        /* a directory half read: the rest of the read is shorter than
         * another read from its start would be */
        wait_done(i);
        return 0;
    }
    job_unindex(i);
    return -1;
}

/* Clears the jobs given up that their helpers have finished since. */
static void reap_abandoned(void) {
    for (int i = 0; i < AHEAD_WINDOW && g_abandoned > 0; ++i) {
        ahead_job &j = g_jobs[i];
        if (j.abandoned && state_of(i) == JOB_DONE) job_clear(i);
    }
}

void ahead_stop(void) {
    if (g_threads.empty()) return;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_stopping = true;
        g_stop_seen.store(true);
        g_queue.clear();
        g_queued.store(0);
    }
    g_work.notify_all();
    for (std::thread &t : g_threads) t.join();
    g_threads.clear();
    /* a job taken back from the queue was never run: nothing to give back */
    for (int i = 0; i < AHEAD_WINDOW; ++i) {
        ahead_job &j = g_jobs[i];
        if (j.state == JOB_QUEUED) { /* the helpers are gone: no lock wanted */
            j.fd = -1;
            j.read = nullptr;
        }
        if (j.state != JOB_FREE) job_clear(i);
    }
}

void ahead_fd_closing(int fd) {
    if (g_in_use == 0 || fd < 0 || !g_fd_jobs.count(fd)) return;
    for (int i = 0; i < AHEAD_WINDOW && g_fd_jobs.count(fd); ++i) {
        ahead_job &j = g_jobs[i];
        if (j.dirfd != fd || state_of(i) == JOB_FREE) continue;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            job_unqueue(i);
        }
        /* running: one read in that directory, soon done; it must be
         * over before the descriptor is */
        wait_done(i);
        job_clear(i);
    }
}

/* Each directory job may hold a descriptor until it is taken: their
 * window is an eighth of what the process may open, at most DIR_WINDOW. */
static int window(void) {
    static int w;
    if (!w) w = (int)open_files_part(8, DIR_WINDOW);
    return w;
}

static int room_for(enum ahead_kind kind) {
    if (kind == AHEAD_DIR) return window() - g_dirs_in_use;
    return AHEAD_WINDOW - g_in_use;
}

static int free_slot(enum ahead_kind kind) {
    if (g_free.empty() && g_in_use == 0)
        for (int i = AHEAD_WINDOW; i-- > 0;) g_free.push_back(i);
    if (room_for(kind) <= 0 || g_free.empty()) reap_abandoned();
    if (room_for(kind) <= 0 || g_free.empty()) return -1;
    int i = g_free.back();
    g_free.pop_back();
    if (kind == AHEAD_DIR) ++g_dirs_in_use;
    return i;
}

/* A helper is woken only when one is idle and a batch waits: a busy one
 * takes the jobs when it is done with its own, and the main thread's
 * ahead_kick wakes one for fewer. */
static void submit(int i) {
    bool wake;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_jobs[i].state = JOB_QUEUED;
        g_jobs[i].finished.store(false, std::memory_order_relaxed);
        if (g_jobs[i].kind == AHEAD_DIR)
            g_queue.push_front(i);
        else
            g_queue.push_back(i);
        g_queued.store((int)g_queue.size(), std::memory_order_relaxed);
        wake = g_idle > 0 && (g_jobs[i].kind == AHEAD_DIR || g_queue.size() % BATCH == 0);
    }
    ++g_in_use;
    ++g_fd_jobs[g_jobs[i].dirfd];
    if (wake) g_work.notify_one();
}

void ahead_kick(void) {
    if (g_in_use == 0) return;
    bool wake;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        wake = g_idle > 0 && !g_queue.empty();
    }
    if (wake) g_work.notify_one();
}

int ahead_fd_reserve(void) { return ahead_threads() > 1 ? window() : 0; }

int ahead_room(enum ahead_kind kind) {
    if (!pool_running()) return 0;
    if (room_for(kind) <= 0) reap_abandoned();
    return room_for(kind);
}

/* ---- directories ---------------------------------------------------------- */

int ahead_dir(int dirfd, const dos_listing &l, const dos_entry &e) {
    if (!pool_running() || g_by_entry.count(&e)) return 0;
    int i = free_slot(AHEAD_DIR);
    if (i < 0) return -1;
    ahead_job &j = g_jobs[i];
    j.kind = AHEAD_DIR;
    j.dirfd = dirfd;
    j.by_path = false;
    j.name = entry_host(l, e);
    j.fd = -1;
    j.read = nullptr;
    j.key_listing = dos_listing_ref(&l);
    j.key = &e;
    j.abandoned = false;
    g_by_entry[&e] = i;
    submit(i);
    return 0;
}

int ahead_take_dir(const dos_listing &l, const dos_entry &e, struct ahead_dir_result *out) {
    if (g_in_use == 0) return -1;
    auto it = g_by_entry.find(&e);
    if (it == g_by_entry.end()) return -1;
    int i = it->second;
    ahead_job &j = g_jobs[i];
    if (job_ready(i) != 0) return -1;
    /* the parent's listing is still the cache's: no newer read of it (an
     * action's, say) has shown it otherwise since; the caller checks the
     * directory itself again */
    int ok = j.key_listing.get() == &l && listing_current(l) && j.err == 0 && j.read;
    if (ok) {
        out->fd = j.fd;
        out->st = j.st;
        out->mono = j.mono;
        out->read = j.read;
        j.fd = -1;
        j.read = nullptr;
    }
    job_clear(i);
    return ok ? 0 : -1;
}

/* ---- statuses --------------------------------------------------------------- */

int ahead_status(const char *path, int root_fd, const struct dos_target &t) {
    if (!pool_running() || t.kind != TARGET_NAME || !t.entry || !t.listing) return 0;
    if (g_by_path.count(path)) return 0;
    int i = free_slot(AHEAD_STATUS);
    if (i < 0) return -1;
    ahead_job &j = g_jobs[i];
    const char *name = entry_host(*t.listing, *t.entry);
    j.kind = AHEAD_STATUS;
    j.by_path = t.listing->fd < 0;
    j.dirfd = j.by_path ? root_fd : t.listing->fd;
    j.name = j.by_path ? host_join(t.dir.host, name) : std::string(name);
    j.fd = -1;
    j.read = nullptr;
    j.key_listing = t.listing;
    j.path = path;
    j.key = nullptr;
    j.abandoned = false;
    g_by_path[j.path] = i;
    submit(i);
    return 0;
}

int ahead_take_status(const char *path, struct stat *st, unsigned char *attrib) {
    if (g_in_use == 0) return -1;
    auto it = g_by_path.find(path);
    if (it == g_by_path.end()) return -1;
    int i = it->second;
    ahead_job &j = g_jobs[i];
    if (job_ready(i) != 0) return -1;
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
