/*
 * hint.cpp - the program's hints, each handed to the reader ahead
 * that can use it.  A hint only ever starts a read ahead: what was read is
 * taken, or not, by the call that asks for it later.
 */
#include "platform/files/files.h"
#include "platform/platform.h"

static int hint_status(const void *arg) {
    const struct dos_listed *f = (const struct dos_listed *)arg;
    return stat_ahead(f->path, f->dir);
}

static int hint_compare(const void *arg) {
    const struct dos_hint_copies *c = (const struct dos_hint_copies *)arg;
    return compare_ahead(c->copies, c->n);
}

static const struct {
    enum dos_hint_op op;
    int (*take)(const void *arg);
} HINTS[] = {
    {DOS_HINT_STATUS, hint_status},
    {DOS_HINT_COMPARE, hint_compare},
};

int dos_hint(enum dos_hint_op op, const void *arg) {
    if (!arg) return -1;
    for (const auto &h : HINTS)
        if (h.op == op) return h.take(arg);
    return -1;
}
