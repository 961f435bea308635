// listitem.cpp - splitting instance lists, removing instances from the
// group, and the full path of an instance.
#include "dups/dups.h"
#include "walk/walk.h"

#include <cstring>

const char *next_list_item(const char *text, char *item, char separator,
                           int *too_long) {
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
    memmove(list + index, list + index + 1,
            (size_t)(*count - index - 1) * sizeof list[0]);
    --*count;
}

const char *instance_dir(int16_t k) {
    if (k < 1 || k > inst_count || dir_table == nullptr) return nullptr;
    int32_t d = inst_dir[k - 1];
    // A record from a damaged sorted file could carry any index.
    if (d < 0 || d >= dir_count) return nullptr;
    return dir_table[d];
}

int instance_path(int16_t k, char *out, size_t size) {
    char full[WALK_PATH_MAX + 1];
    const char *dir = instance_dir(k);

    if (size > 0) out[0] = '\0';
    // An empty entry is never joined, and a path longer than the platform
    // accepts is never acted on: both are shown but refused.
    if (dir == nullptr || join_path(dir, group_name, full) != 0) return -1;
    size_t n = strlen(full);  /* a plain bounded copy: once per copy shown */
    if (n >= size) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    memcpy(out, full, n + 1);
    return 0;
}
