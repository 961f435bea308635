// groups.cpp - the current duplicate group, and the reader that turns the
// sorted file of name records into groups and hands each to the dialogue.
#include "dups/dups.h"
#include "platform/platform.h"
#include "ui/ui.h"
#include "walk/walk.h"

#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include <cerrno>
#include <cstring>

// A record's name, terminated even when a damaged file left no NUL in it.
static void record_name(const unsigned char *rec, char out[NAME_FIELD]) {
    memcpy(out, rec, NAME_FIELD - 1);
    out[NAME_FIELD - 1] = '\0';
}

// Names equal but for case are one name, as DOS names are.
static void fold_case(std::string *s) {
    for (char &c : *s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
}

// The host names behind the copies of a name that may be an alias: keys[i]
// the name of copy i in upper case, hosts[i] as it is.  A copy whose host
// name cannot be told gets a key of its own, so it is nobody's duplicate.
static void host_keys(const struct dup_group *g, std::vector<std::string> *keys,
                      std::vector<std::string> *hosts) {
    keys->resize((size_t)g->count);
    hosts->resize((size_t)g->count);
    for (int32_t i = 0; i < g->count; i++) {
        std::string &k = (*keys)[(size_t)i];
        if (dos_host_name_listed(g->dir[i], g->name, &(*hosts)[(size_t)i]) != 0) {
            (*hosts)[(size_t)i].clear();
            k = "\x01" + std::to_string(i);
            continue;
        }
        k = (*hosts)[(size_t)i];
        fold_case(&k);
    }
}

// The copies of one host name, in the order listed, as a group of its own:
// its dialogue, when it has two copies or more.
static void present_one_name(struct dup_group *g, const std::vector<int32_t> &members,
                             const std::string &host, struct run_rec *run) {
    struct dup_group sub;
    memcpy(sub.name, g->name, NAME_FIELD);
    std::string up = host;
    fold_case(&up);
    // the header names the host name only when the DOS name is an alias
    if (up != g->name) sub.host = host;
    for (int32_t i : members)
        if (add_copy(&sub, g->dir[i]) != 0) {
            errno = ENOMEM;
            dos_perror("untwine");
            free_group(&sub);
            return;
        }
    if (sub.count >= 2) group_dialogue(&sub, run);
    g->stop = sub.stop;
    free_group(&sub);
}

// A name is presented with all its copies however many; a name found once
// is dropped as always.  A name that may be an alias ('~' is in every
// alias) can stand for several host names, whose copies are never each
// other's duplicates: each host name is presented as a group of its own,
// in the order of its first copy.
static void present_group(struct dup_group *g, struct run_rec *run) {
    if (g->count < 2) return;
    if (strchr(g->name, '~') == nullptr) {
        g->host.clear();
        group_dialogue(g, run);
        return;
    }
    // kept from group to group: their room is reused
    static std::vector<std::string> keys, hosts;
    static std::vector<int32_t> order, members;
    host_keys(g, &keys, &hosts);
    order.resize((size_t)g->count);
    for (int32_t i = 0; i < g->count; i++) order[(size_t)i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return keys[(size_t)a] < keys[(size_t)b]; });
    // the runs of one key, by their first copies
    std::vector<std::pair<int32_t, size_t>> runs;  // first copy, start in order
    for (size_t i = 0; i < order.size(); i++)
        if (i == 0 || keys[(size_t)order[i]] != keys[(size_t)order[i - 1]])
            runs.push_back({order[i], i});
    std::sort(runs.begin(), runs.end());
    for (const auto &r : runs) {
        members.clear();
        for (size_t i = r.second;
             i < order.size() && keys[(size_t)order[i]] == keys[(size_t)order[r.second]]; i++)
            members.push_back(order[i]);
        present_one_name(g, members, hosts[(size_t)r.first], run);
        if (g->stop == GROUP_QUIT) return;
    }
}

// A record the scan cannot have written, or a second record of a copy the
// group holds already (which would offer a file as its own duplicate).
static int bad_record(const struct dup_group *g, const struct record_format *fmt,
                      const unsigned char *rec) {
    if (fmt->check(rec) != 0) return 1;
    int32_t dir = record_index(rec, fmt->size);
    for (int32_t i = 0; i < g->count; i++)
        if (g->dir[i] == dir && strcmp((const char *)rec, g->name) == 0) return 1;
    return 0;
}

static void close_sorted(struct dos_file *f) {
    dos_close(f);
    work_files[WORK_SORTED].stream = nullptr;
}

// The records read ahead of the one the reader is at.  Each copy among
// them (a record whose name its neighbour shares) is hinted to the
// platform as it is read, so that while a group is shown the status of
// the copies in the next ones may be read meanwhile.
enum { LOOK_AHEAD = 32 };

struct record_ring {
    unsigned char rec[LOOK_AHEAD][WIDE_RECORD_SIZE];
    int head, count;
    int ended;
    char last[NAME_FIELD];  // the name of the record read last
    int last_hinted;
};

static void hint_status(const unsigned char *rec, const struct record_format *fmt) {
    // Kept from record to record: its room is reused, not allocated again.
    static std::string path;
    int32_t d = record_index(rec, fmt->size);
    if (d < 0 || d >= dir_count || dir_table[d] == nullptr) return;  // refused when it is read
    char name[NAME_FIELD];
    record_name(rec, name);
    join_path(dir_table[d], name, &path);
    struct dos_listed copy = {d, path.c_str(), {}};
    dos_hint(DOS_HINT_STATUS, &copy);
}

// Reads records until the ring is full or the file ends (a failed or
// partial read ends it as its end does).
static void fill_ring(struct record_ring *r, struct dos_file *f, const struct record_format *fmt) {
    while (!r->ended && r->count < LOOK_AHEAD) {
        unsigned char *rec = r->rec[(r->head + r->count) % LOOK_AHEAD];
        if (dos_read(rec, fmt->size, 1, f) != 1) {
            r->ended = 1;
            return;
        }
        ++r->count;
        char name[NAME_FIELD];
        record_name(rec, name);
        int same = strcmp(name, r->last) == 0;
        if (same && !r->last_hinted && r->count >= 2)
            hint_status(r->rec[(r->head + r->count - 2) % LOOK_AHEAD], fmt);
        if (same) hint_status(rec, fmt);
        memcpy(r->last, name, NAME_FIELD);
        r->last_hinted = same;
    }
}

static const unsigned char *next_record(struct record_ring *r, struct dos_file *f,
                                        const struct record_format *fmt) {
    fill_ring(r, f, fmt);
    if (r->count == 0) return nullptr;
    const unsigned char *rec = r->rec[r->head];
    r->head = (r->head + 1) % LOOK_AHEAD;
    --r->count;
    return rec;
}

// The reading ends for want of memory for a group: reported, -1.
static int group_too_large(struct dup_group *g, struct dos_file *f) {
    errno = ENOMEM;
    dos_perror("untwine");
    close_sorted(f);
    free_group(g);
    return -1;
}

// With -c: the copies of a group read before the one shown is left, for a
// helper to compare ahead while that one is shown.
static void compare_ahead(const struct dup_group *g) {
    // kept from group to group: their room is reused
    static std::vector<std::string> paths;
    static std::vector<struct dos_listed> copies;
    if (g->count < 2) return;
    paths.resize((size_t)g->count);
    copies.clear();
    for (int32_t k = 1; k <= g->count; k++) {
        if (instance_path(g, k, &paths[(size_t)(k - 1)]) != 0) continue;
        copies.push_back(listed_copy(g, k, paths[(size_t)(k - 1)]));
    }
    struct dos_hint_copies hint = {copies.data(), (int32_t)copies.size()};
    dos_hint(DOS_HINT_COMPARE, &hint);
}

int read_groups(struct dup_group *g, struct run_rec *run, const struct record_format *fmt) {
    // static: its records are room for LOOK_AHEAD wide records
    static struct record_ring ring;
    char name[NAME_FIELD];
    struct dos_file *f;
    // with -c the group after the one shown is read in full first, so
    // that its copies are compared ahead
    bool ahead = (run->options.flags & OPT_COMPARE) != 0;
    struct dup_group next;

    g->stop = GROUP_GO_ON;
    g->count = 0;
    f = open_work_file(WORK_SORTED, "rb");
    if (f == nullptr) {
        con_printf(" UNTWINE - ERROR: Unable to open %s for input.\n", SORTED_FILE_NAME);
        return -1;
    }
    memset(&ring, 0, sizeof ring);
    struct dup_group *filling = ahead ? &next : g;
    // A bad record ends the command.  A record is used before the next is
    // taken: the ring slot it lies in is not reused until then.
    const unsigned char *rec;
    for (long number = 1; (rec = next_record(&ring, f, fmt)) != nullptr; number++) {
        if (bad_record(filling, fmt, rec)) {
            report_bad_record(SORTED_FILE_NAME, number);
            close_sorted(f);
            free_group(g);
            free_group(&next);
            return -1;
        }
        record_name(rec, name);
        int32_t dir = record_index(rec, fmt->size);
        if (filling->count > 0 && strcmp(name, filling->name) != 0) {
            if (ahead) compare_ahead(filling);
            present_group(g, run);
            if (g->stop == GROUP_QUIT) break;
            if (ahead) std::swap(*g, next);
            filling->count = 0;
        }
        if (filling->count == 0) memcpy(filling->name, name, NAME_FIELD);
        if (add_copy(filling, dir) != 0) {
            free_group(&next);
            return group_too_large(g, f);
        }
    }
    if (ahead && g->stop != GROUP_QUIT) {
        compare_ahead(&next);
        present_group(g, run);
        if (g->stop != GROUP_QUIT) {
            std::swap(*g, next);
            next.stop = g->stop = GROUP_GO_ON;
        }
    }
    if (g->stop != GROUP_QUIT) present_group(g, run);
    close_sorted(f);
    free_group(g);
    free_group(&next);
    return g->stop == GROUP_QUIT ? GROUP_QUIT : 0;
}
