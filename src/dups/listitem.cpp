// listitem.cpp - splitting instance lists, removing instances from the
// group, and the full path of an instance.
#include "dups/dups.h"
#include "walk/walk.h"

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

void drop_instance(int32_t *list, int16_t *count, int16_t index) {
    if (index < 0 || index >= *count) return;
    memmove(list + index, list + index + 1, (size_t)(*count - index - 1) * sizeof list[0]);
    --*count;
}

void drop_copy(struct dup_group *g, int16_t index) {
    if (index < 0 || index >= g->count) return;
    memmove(g->shown + index, g->shown + index + 1,
            (size_t)(g->count - index - 1) * sizeof g->shown[0]);
    drop_instance(g->dir, &g->count, index);
}

struct dos_listed listed_copy(const struct dup_group *g, int16_t k, const std::string &path) {
    struct dos_listed f = {g->dir[k - 1], path.c_str(), g->shown[k - 1]};
    return f;
}

const char *instance_dir(const struct dup_group *g, int16_t k) {
    if (k < 1 || k > g->count || dir_table == nullptr) return nullptr;
    int32_t d = g->dir[k - 1];
    // A record from a damaged sorted file could carry any index.
    if (d < 0 || d >= dir_count) return nullptr;
    return dir_table[d];
}

int instance_path(const struct dup_group *g, int16_t k, std::string *out) {
    const char *dir = instance_dir(g, k);

    out->clear();
    // An empty entry is never joined: it would make a path of the root.
    if (dir == nullptr) return -1;
    join_path(dir, g->name, out);
    return 0;
}
