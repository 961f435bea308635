/* floor.c - the least that finding duplicate names must cost: the system
 * calls alone, on one thread.
 *
 *   bench_floor DIR
 *
 * Walks DIR depth first: each directory is opened relative to its parent's
 * descriptor, read with getdents64 until a read returns nothing, and closed.
 * Every regular file's upper-cased name is counted by the directories that
 * hold it; afterwards every file whose name is in two or more directories
 * (a copy) has its status read with fstatat relative to its directory's
 * descriptor.  Names beginning with '.' are skipped, as untwine never sees
 * hidden entries.  No sort, no output per copy: what untwine r does beyond
 * this is its own cost.
 *
 * One line goes to standard output: "dirs=D files=F groups=G copies=C
 * bytes=B", the groups being the names in two or more directories and B the
 * copies' total size, so a caller can check that the work was done.  Exit
 * status 0, or 1 after any failed system call (reported on the error
 * stream).
 *
 * Directory descriptors stay open from the walk to the status reads while
 * the limit of open files allows; a directory read beyond it is closed at
 * once and opened again, relative to its nearest open ancestor, if it holds
 * copies.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct dirent64_rec {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

/* d_type values (dirent.h's DT_*, which the raw record shares) */
enum { TYPE_UNKNOWN = 0, TYPE_DIR = 4, TYPE_REG = 8 };

struct dir_node {
    int parent;    /* -1 for the root */
    uint32_t name; /* offset of the host name in the text arena */
    int fd;        /* -1 once closed */
};

struct file_node {
    int dir;
    uint32_t key;  /* index into names */
    uint32_t name; /* offset of the host name in the text arena */
};

struct name_info {
    uint32_t text; /* offset of the upper-cased name */
    uint32_t hash;
    int last_dir; /* the directory that counted it last */
    int dirs;     /* how many directories hold it */
};

/* Growing arrays of the run; all of them live until exit. */
static struct dir_node *dirs;
static size_t n_dirs, cap_dirs;
static struct file_node *files;
static size_t n_files, cap_files;
static char *text;
static size_t n_text, cap_text;
static struct name_info *names;
static size_t n_names, cap_names;
/* The hash table: indices into names, UINT32_MAX where free.  Names stay
 * where they are when it grows, so a file's key never changes. */
static uint32_t *slots;
static size_t n_slots;
static int failures;
static long fd_budget;

/* Doubles an array's capacity when it is full; exits when memory is gone,
 * as a floor without its data measures nothing. */
static void *grow(void *p, size_t *cap, size_t need, size_t elem) {
    if (need <= *cap) return p;
    size_t n = *cap ? *cap : 1024;
    while (n < need) n *= 2;
    void *q = realloc(p, n * elem);
    if (!q) {
        fprintf(stderr, "bench_floor: out of memory\n");
        exit(1);
    }
    *cap = n;
    return q;
}

static uint32_t add_text(const char *s, size_t len) {
    if (n_text + len + 1 > UINT32_MAX) {
        fprintf(stderr, "bench_floor: too many names\n");
        exit(1);
    }
    text = grow(text, &cap_text, n_text + len + 1, 1);
    uint32_t at = (uint32_t)n_text;
    memcpy(text + at, s, len);
    text[at + len] = '\0';
    n_text += len + 1;
    return at;
}

static void fail(const char *what, const char *name) {
    fprintf(stderr, "bench_floor: %s %s: %s\n", what, name, strerror(errno));
    failures++;
}

/* FNV-1a of the upper-cased name, the form the key is kept in. */
static uint32_t hash_upper(const char *s, char *up, size_t *len) {
    uint32_t h = 2166136261u;
    size_t i = 0;
    for (; s[i]; i++) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        up[i] = c;
        h = (h ^ (unsigned char)c) * 16777619u;
    }
    up[i] = '\0';
    *len = i;
    return h;
}

/* Open addressing, kept at most half full so probes stay short. */
static void rehash(void) {
    free(slots);
    n_slots = n_slots ? n_slots * 2 : 1 << 16;
    slots = malloc(n_slots * sizeof *slots);
    if (!slots) {
        fprintf(stderr, "bench_floor: out of memory\n");
        exit(1);
    }
    for (size_t i = 0; i < n_slots; i++) slots[i] = UINT32_MAX;
    for (size_t i = 0; i < n_names; i++) {
        size_t j = names[i].hash & (n_slots - 1);
        while (slots[j] != UINT32_MAX) j = (j + 1) & (n_slots - 1);
        slots[j] = (uint32_t)i;
    }
}

/* The name's index, counting directory dir once for it.  Files of one
 * directory come together, so the last directory seen is enough. */
static uint32_t count_name(const char *host, int dir) {
    char up[256];
    size_t len;
    uint32_t h = hash_upper(host, up, &len);
    if (2 * (n_names + 1) > n_slots) rehash();
    size_t j = h & (n_slots - 1);
    while (slots[j] != UINT32_MAX) {
        const struct name_info *n = &names[slots[j]];
        if (n->hash == h && strcmp(text + n->text, up) == 0) break;
        j = (j + 1) & (n_slots - 1);
    }
    if (slots[j] == UINT32_MAX) {
        names = grow(names, &cap_names, n_names + 1, sizeof *names);
        names[n_names] = (struct name_info){add_text(up, len), h, -1, 0};
        slots[j] = (uint32_t)n_names++;
    }
    struct name_info *n = &names[slots[j]];
    if (n->last_dir != dir) {
        n->last_dir = dir;
        n->dirs++;
    }
    return slots[j];
}

/* Path of directory d below ancestor a ("." when d is a), written into
 * buf; -1 when it does not fit. */
static int path_below(int a, int d, char *buf, size_t size) {
    if (d == a) return snprintf(buf, size, ".") < (int)size ? 0 : -1;
    int p = dirs[d].parent;
    if (p != a) {
        if (path_below(a, p, buf, size) != 0) return -1;
    } else {
        buf[0] = '\0';
    }
    size_t at = strlen(buf);
    int n = snprintf(buf + at, size - at, "%s%s", at ? "/" : "", text + dirs[d].name);
    return n >= 0 && (size_t)n < size - at ? 0 : -1;
}

/* Opens directory d relative to its nearest ancestor still open (the
 * parent, unless the descriptor budget closed it). */
static int open_dir(int d) {
    int a = dirs[d].parent;
    while (dirs[a].fd < 0) a = dirs[a].parent;
    char path[4096];
    if (path_below(a, d, path, sizeof path) != 0) {
        errno = ENAMETOOLONG;
        fail("open", text + dirs[d].name);
        return -1;
    }
    int fd = openat(dirs[a].fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("open", path);
    return fd;
}

static void add_dir(int parent, const char *name, size_t len) {
    dirs = grow(dirs, &cap_dirs, n_dirs + 1, sizeof *dirs);
    dirs[n_dirs] = (struct dir_node){parent, add_text(name, len), -1};
    n_dirs++;
}

static void add_file(int dir, const char *name, size_t len) {
    uint32_t key = count_name(name, dir);
    files = grow(files, &cap_files, n_files + 1, sizeof *files);
    files[n_files] = (struct file_node){dir, key, add_text(name, len)};
    n_files++;
}

/* The type of an entry whose record does not carry one. */
static int entry_type(int fd, const char *name) {
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("stat", name);
        return TYPE_UNKNOWN;
    }
    return S_ISDIR(st.st_mode) ? TYPE_DIR : S_ISREG(st.st_mode) ? TYPE_REG : TYPE_UNKNOWN;
}

/* Reads directory d to its end: its subdirectories join the table, its
 * regular files the file list and the name counts. */
static void read_dir(int d, int fd) {
    static char buf[32768] __attribute__((aligned(8)));
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("getdents64 in", text + dirs[d].name);
            return;
        }
        if (n == 0) return;
        for (long at = 0; at < n;) {
            struct dirent64_rec *e = (struct dirent64_rec *)(buf + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.') continue; /* ".", ".." and hidden entries */
            int type = e->d_type == TYPE_UNKNOWN ? entry_type(fd, e->d_name) : e->d_type;
            size_t len = strlen(e->d_name);
            if (type == TYPE_DIR)
                add_dir(d, e->d_name, len);
            else if (type == TYPE_REG && len < 256)
                add_file(d, e->d_name, len);
        }
    }
}

/* Depth first through an explicit stack of directory numbers; a
 * directory's descriptor stays open while the budget allows. */
static void walk(void) {
    int *stack = NULL;
    size_t n_stack = 0, cap_stack = 0;
    long open_fds = 1;
    read_dir(0, dirs[0].fd);
    for (size_t i = n_dirs; i-- > 1;) {
        stack = grow(stack, &cap_stack, n_stack + 1, sizeof *stack);
        stack[n_stack++] = (int)i;
    }
    while (n_stack > 0) {
        int d = stack[--n_stack];
        int fd = open_dir(d);
        if (fd < 0) continue;
        size_t first_child = n_dirs;
        read_dir(d, fd);
        if (open_fds < fd_budget) {
            dirs[d].fd = fd;
            open_fds++;
        } else if (close(fd) != 0) {
            fail("close", text + dirs[d].name);
        }
        for (size_t i = n_dirs; i-- > first_child;) {
            stack = grow(stack, &cap_stack, n_stack + 1, sizeof *stack);
            stack[n_stack++] = (int)i;
        }
    }
    free(stack);
}

/* The status of every copy, directory by directory as the walk listed
 * them; a directory closed for the budget is opened once for its copies. */
static void stat_copies(long *copies, long long *bytes) {
    int reopened_dir = -1, reopened_fd = -1;
    for (size_t i = 0; i < n_files; i++) {
        const struct file_node *f = &files[i];
        if (names[f->key].dirs < 2) continue;
        int fd = dirs[f->dir].fd;
        if (fd < 0) {
            if (reopened_dir != f->dir) {
                if (reopened_fd >= 0) close(reopened_fd);
                reopened_dir = f->dir;
                reopened_fd = open_dir(f->dir);
            }
            fd = reopened_fd;
            if (fd < 0) continue;
        }
        struct stat st;
        if (fstatat(fd, text + f->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("stat", text + f->name);
            continue;
        }
        (*copies)++;
        *bytes += st.st_size;
    }
    if (reopened_fd >= 0) close(reopened_fd);
}

/* As many descriptors as the hard limit allows, less a few for the rest. */
static void set_fd_budget(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        fd_budget = 256;
        return;
    }
    if (rl.rlim_cur < rl.rlim_max) {
        rlim_t want = rl.rlim_max == RLIM_INFINITY ? 1 << 20 : rl.rlim_max;
        struct rlimit up = {want, rl.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &up) == 0) rl.rlim_cur = want;
    }
    rlim_t cur = rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : rl.rlim_cur;
    fd_budget = cur > 64 ? (long)cur - 32 : 16;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: bench_floor DIR\n");
        return 2;
    }
    set_fd_budget();
    add_dir(-1, argv[1], strlen(argv[1]));
    dirs[0].fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirs[0].fd < 0) {
        fail("open", argv[1]);
        return 1;
    }
    walk();
    long groups = 0, copies = 0;
    long long bytes = 0;
    for (size_t i = 0; i < n_names; i++)
        if (names[i].dirs >= 2) groups++;
    stat_copies(&copies, &bytes);
    for (size_t i = 0; i < n_dirs; i++)
        if (dirs[i].fd >= 0 && close(dirs[i].fd) != 0) fail("close", text + dirs[i].name);
    printf("dirs=%zu files=%zu groups=%ld copies=%ld bytes=%lld\n", n_dirs, n_files, groups, copies,
           bytes);
    return failures || fflush(stdout) != 0 ? 1 : 0;
}
