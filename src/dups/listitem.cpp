// listitem.cpp - splitting instance lists, removing instances from the
// group, and the full path of an instance.
#include "dups/dups.h"
#include "platform/platform.h"
#include "walk/walk.h"

#include <climits>
#include <cstring>

const char *next_list_item(const char *text, char *item, char separator, int *too_long) {
    const char *sep = strchr(text, separator);
    size_t len = sep ? (size_t)(sep - text) : strlen(text);

    // Refuse, never cut: a cut item could name another copy.
    if (len > ITEM_MAX) {
        item[0] = '\0';
        if (too_long) *too_long = 1;
    } else {
        memcpy(item, text, len);
        item[len] = '\0';
        if (too_long) *too_long = 0;
    }
    return sep ? sep + 1 : nullptr;
}

void drop_instance(int32_t *list, int32_t *count, int32_t index) {
    if (index < 0 || index >= *count) return;
    memmove(list + index, list + index + 1, (size_t)(*count - index - 1) * sizeof list[0]);
    --*count;
}

void drop_copy(struct dup_group *g, int32_t index) {
    if (index < 0 || index >= g->count) return;
    memmove(g->shown + index, g->shown + index + 1,
            (size_t)(g->count - index - 1) * sizeof g->shown[0]);
    drop_instance(g->dir, &g->count, index);
}

int add_copy(struct dup_group *g, int32_t dir) {
    if (g->count == g->room) {
        // Grown by doubling, both tables at once or neither.
        int64_t room = g->room == 0 ? 16 : (int64_t)g->room * 2;
        if (room > INT32_MAX) return -1;
        int32_t *dirs = (int32_t *)dos_alloc((size_t)room * sizeof *dirs);
        struct dos_file_id *shown = (struct dos_file_id *)dos_alloc((size_t)room * sizeof *shown);
        if (dirs == nullptr || shown == nullptr) {
            dos_free(dirs);
            dos_free(shown);
            return -1;
        }
        if (g->count > 0) {
            memcpy(dirs, g->dir, (size_t)g->count * sizeof *dirs);
            memcpy(shown, g->shown, (size_t)g->count * sizeof *shown);
        }
        dos_free(g->dir);
        dos_free(g->shown);
        g->dir = dirs;
        g->shown = shown;
        g->room = (int32_t)room;
    }
    g->dir[g->count] = dir;
    g->shown[g->count] = dos_file_id();
    g->count++;
    return 0;
}

void free_group(struct dup_group *g) {
    dos_free(g->dir);
    dos_free(g->shown);
    g->dir = nullptr;
    g->shown = nullptr;
    g->count = g->room = 0;
}

struct dos_listed listed_copy(const struct dup_group *g, int32_t k, const std::string &path) {
    struct dos_listed f = {g->dir[k - 1], path.c_str(), g->shown[k - 1]};
    return f;
}

const char *instance_dir(const struct dup_group *g, int32_t k) {
    if (k < 1 || k > g->count || dir_table == nullptr) return nullptr;
    int32_t d = g->dir[k - 1];
    // A record from a damaged sorted file could carry any index.
    if (d < 0 || d >= dir_count) return nullptr;
    return dir_table[d];
}

int instance_path(const struct dup_group *g, int32_t k, std::string *out) {
    const char *dir = instance_dir(g, k);

    out->clear();
    // An empty entry is never joined: it would make a path of the root.
    if (dir == nullptr) return -1;
    join_path(dir, g->name, out);
    return 0;
}
