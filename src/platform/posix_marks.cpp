/*
 * posix_marks.cpp - the host paths of the directories marked (dos_mark_cwd),
 * so that a hint for a file in one of them needs no look-up of its path
 * through the listings, a level at a time, to find where the file is.
 *
 * Kept as a tree: each directory its parent's number and its own host
 * name, in blocks that are never moved, so a tree of 100 000 directories
 * costs under 2 MiB where their whole paths would cost several times that,
 * and a path is put together from a few lines of memory.  A mark's path
 * is used only while the mark's generation holds: then a look-up of its
 * DOS path through the cache would reach the same directories, under the
 * same host names, as when it was made.
 */
#include "platform/posix_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

enum : uint32_t {
    DIRS_PER_BLOCK = 4096,
    NAMES_BLOCK = 64 * 1024,
    /* the parent of a directory of a drive's root: ROOT_OF + the drive,
     * so that a path is never taken for one of another drive */
    ROOT_OF = UINT32_MAX - DOS_DRIVES,
    DIRS_MOST = ROOT_OF - 1
};

/* Numbered from 1; 0 is no directory. */
struct marked_dir {
    uint32_t parent;
    uint32_t name; /* its name's block and place in it, ended by a NUL */
};

/* Tables of plain pointers, reachable to the exit as the cache's are */
static marked_dir **g_dir_blocks;
static size_t g_dir_block_count;
static char **g_name_blocks;
static size_t g_name_block_count;
static uint32_t g_dirs;      /* numbers given */
static uint32_t g_name_used; /* in the last name block */

/* Adds block to the table *blocks of *count: 0, or -1 with no memory. */
template <typename T> static int block_add(T ***blocks, size_t *count, T *block) {
    /* a table of pointers, as meant */
    size_t bytes = (*count + 1) * sizeof(T *);  // NOLINT(bugprone-sizeof-expression)
    T **grown = (T **)SYS(realloc)(*blocks, bytes);
    if (!grown) return -1;
    grown[(*count)++] = block;
    *blocks = grown;
    return 0;
}

/* The directories of the last place marked, by depth (1 to its depth):
 * the next place shares the ones of its way there. */
struct marked_level {
    uint32_t number;
    uint32_t host_end;
    struct dir_id id;
};
static std::vector<marked_level> g_way;
static std::string g_way_host;
static int g_way_drive = -1;

static marked_dir &dir_at(uint32_t n) {
    return g_dir_blocks[(n - 1) / DIRS_PER_BLOCK][(n - 1) % DIRS_PER_BLOCK];
}

static const char *name_at(uint32_t at) {
    return g_name_blocks[at / NAMES_BLOCK] + at % NAMES_BLOCK;
}

/* Room for a name: where it goes, or -1 with no memory. */
static int64_t name_room(size_t len) {
    if (g_name_block_count == 0 || g_name_used + len > NAMES_BLOCK) {
        if (g_name_block_count >= UINT32_MAX / NAMES_BLOCK) return -1;
        char *b = (char *)SYS(malloc)(NAMES_BLOCK);
        if (!b || block_add(&g_name_blocks, &g_name_block_count, b) != 0) {
            free(b);
            return -1;
        }
        g_name_used = 0;
    }
    int64_t at = (int64_t)(g_name_block_count - 1) * NAMES_BLOCK + g_name_used;
    g_name_used += (uint32_t)len;
    return at;
}

/* A new directory under parent, named by len bytes of name: its number,
 * or 0 with no memory for it. */
static uint32_t dir_add(uint32_t parent, const char *name, size_t len) {
    if (len > NAME_MAX || g_dirs >= DIRS_MOST) return 0;
    if (g_dirs % DIRS_PER_BLOCK == 0 && g_dirs / DIRS_PER_BLOCK == g_dir_block_count) {
        marked_dir *b = (marked_dir *)SYS(malloc)(DIRS_PER_BLOCK * sizeof(marked_dir));
        if (!b || block_add(&g_dir_blocks, &g_dir_block_count, b) != 0) {
            free(b);
            return 0;
        }
    }
    int64_t at = name_room(len + 1);
    if (at < 0) return 0;
    char *to = g_name_blocks[(size_t)at / NAMES_BLOCK] + at % NAMES_BLOCK;
    memcpy(to, name, len);
    to[len] = '\0';
    uint32_t n = ++g_dirs;
    dir_at(n) = {parent, (uint32_t)at};
    return n;
}

/* Whether level k of p is the directory of the way marked last, by its
 * identity and the length of its path; its names are compared apart. */
static bool way_shares(const struct dos_place &p, size_t k) {
    if (k > g_way.size()) return false;
    const marked_level &w = g_way[k - 1];
    const place_level &l = p.levels[k];
    return w.id.dev == l.id.dev && w.id.ino == l.id.ino && w.host_end == l.host_end;
}

/* How many levels of p the way marked last shares: the paths of nested
 * directories nest, so one comparison of the deepest one's path tells
 * (a deep tree is not compared over and over at every level). */
static size_t way_shared(const struct dos_place &p) {
    size_t depth = place_depth(&p), k = 0;
    while (k < depth && way_shares(p, k + 1)) ++k;
    while (k > 0) {
        uint32_t end = p.levels[k].host_end;
        if (g_way_host.compare(0, end, p.host, 0, end) == 0) break;
        --k;
    }
    return k;
}

uint32_t mark_place(const struct dos_place &p) {
    size_t depth = place_depth(&p);
    /* the root: no look-up to spare */
    if (depth == 0 || p.drive < 0 || p.drive >= DOS_DRIVES) return 0;
    if (p.drive != g_way_drive) g_way.clear();
    g_way_drive = p.drive;
    size_t k = way_shared(p) + 1;
    g_way.resize(k - 1);
    for (; k <= depth; ++k) {
        uint32_t from = p.levels[k - 1].host_end + (k > 1 ? 1 : 0);
        uint32_t parent = k > 1 ? g_way[k - 2].number : ROOT_OF + (uint32_t)p.drive;
        uint32_t n = dir_add(parent, p.host.data() + from, p.levels[k].host_end - from);
        if (n == 0) {
            g_way.clear(); /* nothing half made is shared */
            return 0;
        }
        g_way.push_back({n, p.levels[k].host_end, p.levels[k].id});
    }
    g_way_host.assign(p.host);
    return g_way.back().number;
}

int mark_host(uint32_t number, int drive, std::string *out) {
    if (number == 0 || number > g_dirs) {
        errno = ENOENT;
        return -1;
    }
    size_t len = 0;
    uint32_t n = number;
    for (; n < ROOT_OF; n = dir_at(n).parent) len += strlen(name_at(dir_at(n).name)) + 1;
    if (n != ROOT_OF + (uint32_t)drive) {
        errno = ENOENT;
        return -1;
    }
    out->resize(len - 1);
    size_t end = len - 1;
    for (n = number; n < ROOT_OF; n = dir_at(n).parent) {
        const char *name = name_at(dir_at(n).name);
        size_t l = strlen(name);
        end -= l;
        memcpy(&(*out)[end], name, l);
        if (end > 0) (*out)[--end] = '/';
    }
    return 0;
}

void mark_reset(void) {
    for (size_t i = 0; i < g_dir_block_count; ++i) free(g_dir_blocks[i]);
    for (size_t i = 0; i < g_name_block_count; ++i) free(g_name_blocks[i]);
    free(g_dir_blocks);
    free(g_name_blocks);
    g_dir_blocks = nullptr;
    g_name_blocks = nullptr;
    g_dir_block_count = 0;
    g_name_block_count = 0;
    g_dirs = 0;
    g_name_used = 0;
    g_way.clear();
    g_way_host.clear();
    g_way_drive = -1;
}
