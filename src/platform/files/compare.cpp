/*
 * compare.cpp - whether two listed copies hold the same bytes (-c).
 *
 * Only copies of equal size are ever read, and a mark is given only when
 * every byte was compared and both files were the same before and after
 * (device, inode, size, modification time): no hash stands for the bytes.
 * A helper thread compares ahead the copies of the group the dialogue
 * shows next, through their host paths beneath the drive's root, never
 * following a link; the result is kept with the two identities it was
 * found for, and taken only while the copies shown are those very files.
 * Anything else is compared when it is asked for, on the main thread.
 */
#include "platform/ahead/ahead.h"
#include "platform/console/console.h"
#include "platform/files/files.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <unordered_map>
#include <vector>

/* JOBS_WAITING: the groups queued and not yet compared; past them a
 * hint is dropped, its group compared as it is listed, so that a worker
 * that falls behind holds no more than these */
enum { COMPARE_BLOCK = 65536, JOBS_KEPT = 256, JOBS_WAITING = 32, PROGRESS_NS = 1000000000 };

/* A file as it was compared: its identity then, and where it lies. */
struct compared_file {
    struct dos_file_id id;
    /* its change time when compared: a file written again in place and
     * its modification time put back still shows a new one */
    int64_t ctime_ns;
    int drive, root_fd;
    std::string host; /* below the root */
    /* the first file of the group found to hold the same bytes (itself
     * when none before it does), or -1 when it could not be read */
    int32_t same_as;
};

/* The copies of one group, compared ahead: queued, being compared, or
 * done.  A group's files are each compared with the first file of each
 * set of equal bytes found before it, of the same size only. */
struct compare_job {
    std::vector<compared_file> files;
    int state; /* JOB_QUEUED, JOB_RUNNING, JOB_DONE */
};
enum { JOB_QUEUED, JOB_RUNNING, JOB_DONE };

/* Where a file of a job lies in it. */
struct job_place {
    compare_job *job;
    size_t index;
};

/* The worker and its jobs, behind one lock: the main thread queues and
 * looks up, the worker compares.  The jobs are kept, oldest first, up to
 * JOBS_KEPT, found by their files' host paths (the main thread's alone). */
static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER, done = PTHREAD_COND_INITIALIZER;
    std::vector<compare_job *> jobs;
    std::unordered_map<std::string, job_place> where;
    bool started, failed, stopping;
    pthread_t thread;
} g_cmp;

static void compare_stop(void);

/* Reads up to n bytes on from where the last read ended; the count read,
 * or -1. */
static ssize_t read_full(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = SYS(read)(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

/* Opens a regular file by its host path beneath its root, never through
 * a link (a component that is one stops the open): -1 otherwise.  The
 * worker takes the kernel's resolution beneath a directory alone; where
 * there is none, the main thread compares, one component at a time. */
static int open_compared(const compared_file &f, bool main_thread, struct dos_file_id *id,
                         int64_t *ctime_ns) {
    if (f.root_fd < 0) return -1;
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd = main_thread ? beneath_open(f.drive, f.host, flags)
                         : open_resolved(f.root_fd, f.host.c_str(), flags);
    struct stat st;
    if (fd >= 0 && (SYS(fstat)(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        SYS(close)(fd);
        return -1;
    }
    if (fd >= 0) {
        file_id_of(st, id);
        *ctime_ns = stamp_ns(st.st_ctim);
    }
    return fd;
}

/* Compares the bytes of the two open files of equal size from their
 * starts; progress, when given, is called between blocks. */
static int compare_open(int fa, int fb, int64_t size, int (*progress)(int64_t done, int64_t all)) {
    char *buf = (char *)SYS(malloc)((size_t)2 * COMPARE_BLOCK);
    if (!buf) return -1;
    int same = 1;
    for (int64_t off = 0; off < size && same == 1;) {
        size_t want = size - off > COMPARE_BLOCK ? (size_t)COMPARE_BLOCK : (size_t)(size - off);
        ssize_t ra = read_full(fa, buf, want);
        ssize_t rb = read_full(fb, buf + COMPARE_BLOCK, want);
        if (ra != (ssize_t)want || rb != (ssize_t)want)
            same = -1; /* shorter than its size: changed meanwhile */
        else if (memcmp(buf, buf + COMPARE_BLOCK, want) != 0)
            same = 0;
        off += (int64_t)want;
        if (same == 1 && progress) progress(off, size);
    }
    free(buf);
    return same;
}

/* Compares the open files fa and fb of equal size, and checks both are
 * still as they were when opened (ia, ib): 1 the same bytes, 0 not, -1 it
 * cannot be told. */
/* Whether the open file fd is still f as it was when opened. */
static bool still_as_opened(int fd, const compared_file &f) {
    struct stat st;
    struct dos_file_id now;
    if (SYS(fstat)(fd, &st) != 0) return false;
    file_id_of(st, &now);
    return same_version(now, f.id) && stamp_ns(st.st_ctim) == f.ctime_ns;
}

static int compare_pair(int fa, const compared_file &a, int fb, const compared_file &b,
                        int (*progress)(int64_t, int64_t)) {
    if (same_entry(a.id, b.id)) return 1;
    if (lseek(fa, 0, SEEK_SET) != 0 || lseek(fb, 0, SEEK_SET) != 0) return -1;
    int same = compare_open(fa, fb, a.id.size, progress);
    /* both as they were when the comparison began, or it tells nothing */
    if (same >= 0 && (!still_as_opened(fa, a) || !still_as_opened(fb, b))) same = -1;
    return same;
}

/* Compares a job's files: each, of a size some file before it has, with
 * the first file of each set of equal bytes of that size, in order.  The
 * main thread's comparisons show their progress; the worker's do not. */
static void make_job(compare_job *j, int (*progress)(int64_t, int64_t)) {
    size_t n = j->files.size();
    std::vector<int> fds(n, -1);
    for (size_t i = 0; i < n; ++i) {
        compared_file &f = j->files[i];
        fds[i] = open_compared(f, progress != nullptr, &f.id, &f.ctime_ns);
        f.same_as = fds[i] < 0 ? -1 : (int32_t)i;
        for (size_t r = 0; r < i && fds[i] >= 0 && f.same_as == (int32_t)i; ++r) {
            const compared_file &first = j->files[r];
            if (fds[r] < 0 || first.same_as != (int32_t)r || first.id.size != f.id.size) continue;
            int same = f.id.size == 0 ? 1 : compare_pair(fds[r], first, fds[i], f, progress);
            if (same == 1) f.same_as = (int32_t)r;
            if (same < 0) f.same_as = -1;
        }
    }
    for (int fd : fds)
        if (fd >= 0) SYS(close)(fd);
}

static void *compare_main(void *) {
    pthread_mutex_lock(&g_cmp.lock);
    for (;;) {
        compare_job *next = nullptr;
        for (compare_job *j : g_cmp.jobs)
            if (j->state == JOB_QUEUED) {
                next = j;
                break;
            }
        if (!next) {
            if (g_cmp.stopping) break;
            pthread_cond_wait(&g_cmp.work, &g_cmp.lock);
            continue;
        }
        next->state = JOB_RUNNING;
        pthread_mutex_unlock(&g_cmp.lock);
        make_job(next, nullptr);
        pthread_mutex_lock(&g_cmp.lock);
        next->state = JOB_DONE;
        pthread_cond_broadcast(&g_cmp.done);
    }
    pthread_mutex_unlock(&g_cmp.lock);
    return nullptr;
}

/* Started at the first comparison asked ahead; a thread that cannot be
 * had leaves every comparison to the main thread.  It takes no signal. */
static bool worker_running(void) {
    if (g_cmp.started) return true;
    if (g_cmp.failed || ahead_threads() == 1) return false;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int r = SYS(pthread_create)(&g_cmp.thread, nullptr, compare_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
        g_cmp.failed = true;
        return false;
    }
    g_cmp.started = true;
    static bool hooked;
    if (!hooked && atexit(compare_stop) == 0) hooked = true;
    return true;
}

/* The file of a listed copy as a helper finds it: its host path. */
static int compared_of(const struct dos_listed *f, compared_file *out) {
    struct dir_id id;
    uint32_t generation;
    int drive;
    std::string name;
    if (dirtab_id(f->dir, &id, &generation, &drive) != 0 ||
        dirtab_host(f->dir, drive, &out->host) != 0 ||
        dos_host_name_listed(f->dir, f->path, &name) != 0)
        return -1;
    if (!out->host.empty()) out->host += '/';
    out->host += name;
    out->drive = drive;
    out->root_fd = plat_drives[drive].root_fd;
    out->id = f->id;
    out->ctime_ns = 0;
    out->same_as = -1;
    return 0;
}

/* Drops the oldest jobs past the room kept, those done (lock held). */
static void trim_jobs(void) {
    while (g_cmp.jobs.size() > JOBS_KEPT && g_cmp.jobs.front()->state == JOB_DONE) {
        compare_job *old = g_cmp.jobs.front();
        g_cmp.jobs.erase(g_cmp.jobs.begin());
        for (const compared_file &f : old->files) {
            auto it = g_cmp.where.find(f.host);
            if (it != g_cmp.where.end() && it->second.job == old) g_cmp.where.erase(it);
        }
        delete old;
    }
}

/* The jobs not compared yet (lock held). */
static size_t jobs_waiting(void) {
    size_t n = 0;
    for (auto it = g_cmp.jobs.rbegin(); it != g_cmp.jobs.rend() && (*it)->state != JOB_DONE; ++it)
        ++n;
    return n;
}

int compare_ahead(const struct dos_listed *copies, int32_t n) {
    if (n < 2 || !worker_running()) return -1;
    pthread_mutex_lock(&g_cmp.lock);
    bool full = jobs_waiting() >= JOBS_WAITING;
    pthread_mutex_unlock(&g_cmp.lock);
    if (full) return -1;
    compare_job *job = new (std::nothrow) compare_job;
    if (!job) return -1;
    for (int32_t i = 0; i < n; ++i) {
        compared_file f;
        if (compared_of(&copies[i], &f) == 0) job->files.push_back(f);
    }
    job->state = JOB_QUEUED;
    pthread_mutex_lock(&g_cmp.lock);
    g_cmp.jobs.push_back(job);
    for (size_t i = 0; i < job->files.size(); ++i) g_cmp.where[job->files[i].host] = {job, i};
    trim_jobs();
    pthread_cond_signal(&g_cmp.work);
    pthread_mutex_unlock(&g_cmp.lock);
    return 0;
}

/* The progress of a comparison on the main thread: after a second, on a
 * terminal, one line that says so, rewritten as it goes; a break ends it. */
static long long g_progress_start;
static bool g_progress_shown;
static int show_progress(int64_t done, int64_t all) {
    brk_poll();
    if (con_width() == 0 || mono_ns() - g_progress_start < PROGRESS_NS) return 0;
    if (all > 0)
        con_printf("\r Comparing copies... %3d%%", (int)(done * 100 / all));
    else
        con_puts("\r Comparing copies...");
    g_progress_shown = true;
    return 0;
}

static void progress_end(void) {
    if (g_progress_shown) con_printf("\r%30s\r", "");
    g_progress_shown = false;
}

/* The job made ahead that holds both a and b, if any, done: waited for
 * while the worker compares it, made here when it has not begun.  Lock
 * held. */
static compare_job *found_ahead(const compared_file &a, const compared_file &b, size_t *ia,
                                size_t *ib) {
    auto pa = g_cmp.where.find(a.host), pb = g_cmp.where.find(b.host);
    if (pa == g_cmp.where.end() || pb == g_cmp.where.end() || pa->second.job != pb->second.job)
        return nullptr;
    compare_job *job = pa->second.job;
    *ia = pa->second.index;
    *ib = pb->second.index;
    while (job->state != JOB_DONE) {
        if (job->state == JOB_QUEUED) {
            /* not begun: the main thread compares it itself */
            job->state = JOB_RUNNING;
            pthread_mutex_unlock(&g_cmp.lock);
            make_job(job, show_progress);
            pthread_mutex_lock(&g_cmp.lock);
            job->state = JOB_DONE;
            break;
        }
        pthread_mutex_unlock(&g_cmp.lock);
        show_progress(0, 0); /* a break ends the wait as any break does */
        pthread_mutex_lock(&g_cmp.lock);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 50L * 1000 * 1000;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        if (job->state == JOB_RUNNING) pthread_cond_timedwait(&g_cmp.done, &g_cmp.lock, &until);
    }
    return job;
}

/* What a job found of its files ia and ib, for a and b as they are shown
 * and as they are now (their change times): 1 or 0, or -2 when it holds
 * not for those very files. */
static int result_for(const compare_job &j, size_t ia, size_t ib, const compared_file &a,
                      const compared_file &b) {
    const compared_file &ja = j.files[ia], &jb = j.files[ib];
    if (ja.same_as < 0 || jb.same_as < 0 || !same_version(ja.id, a.id) ||
        !same_version(jb.id, b.id) || ja.ctime_ns != a.ctime_ns || jb.ctime_ns != b.ctime_ns)
        return -2;
    return ja.same_as == jb.same_as ? 1 : 0;
}

/* A listed copy as it is now, for a result to be held to: its change
 * time, read afresh, and what it was shown as.  0, or -1. */
static int as_now(const struct dos_listed *f, compared_file *out) {
    if (compared_of(f, out) != 0) return -1;
    struct dos_file_id now;
    int fd = open_compared(*out, true, &now, &out->ctime_ns);
    if (fd < 0) return -1;
    SYS(close)(fd);
    /* changed since it was shown: what is shown is not what would be read */
    return same_version(now, f->id) ? 0 : -1;
}

int dos_same_contents(const struct dos_listed *a, const struct dos_listed *b) {
    if (!a || !b) {
        errno = EINVAL;
        return -1;
    }
    /* copies of different sizes are never read */
    if (a->id.ino == 0 || b->id.ino == 0 || a->id.size != b->id.size) return 0;
    if (same_entry(a->id, b->id)) return 1;
    if (a->id.size == 0) return 1; /* two empty files: nothing to differ */
    compared_file fa, fb;
    if (as_now(a, &fa) != 0 || as_now(b, &fb) != 0) return -1;
    g_progress_start = mono_ns();
    int same = -2;
    if (g_cmp.started) {
        pthread_mutex_lock(&g_cmp.lock);
        size_t ia = 0, ib = 0;
        compare_job *j = found_ahead(fa, fb, &ia, &ib);
        if (j) same = result_for(*j, ia, ib, fa, fb);
        pthread_mutex_unlock(&g_cmp.lock);
    }
    if (same == -2) {
        /* none made ahead for these very files: compared now */
        compare_job now;
        now.files = {fa, fb};
        now.state = JOB_RUNNING;
        make_job(&now, show_progress);
        /* made now, it is held to what it read: to the files as shown */
        same = now.files[0].same_as < 0 || now.files[1].same_as < 0 ||
                       !same_version(now.files[0].id, a->id) ||
                       !same_version(now.files[1].id, b->id)
                   ? -1
                   : now.files[0].same_as == now.files[1].same_as;
    }
    progress_end();
    return same < 0 ? -1 : same;
}

static void compare_stop(void) {
    if (!g_cmp.started) return;
    pthread_mutex_lock(&g_cmp.lock);
    g_cmp.stopping = true;
    for (compare_job *j : g_cmp.jobs)
        if (j->state == JOB_QUEUED) j->state = JOB_DONE;
    pthread_cond_broadcast(&g_cmp.work);
    pthread_mutex_unlock(&g_cmp.lock);
    pthread_join(g_cmp.thread, nullptr);
    for (compare_job *j : g_cmp.jobs) delete j;
    g_cmp.jobs.clear();
    g_cmp.where.clear();
    g_cmp.started = g_cmp.stopping = false;
}
