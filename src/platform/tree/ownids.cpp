/*
 * ownids.cpp - the identities of the run's own files (its work files and
 * logs), which no search shows and no action touches.
 */
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/tree/tree.h"

#include <cstddef>
#include <sys/stat.h>

/* The identities of the files the run made its own and has not removed:
 * a search never shows them and no action touches them, through whatever
 * drive or path they are reached.  Few (the work files and a log or two);
 * past OWN_KNOWN the oldest is forgotten. */
enum { OWN_KNOWN = 16 };
static struct dos_own_id g_known[OWN_KNOWN];
static size_t g_known_count, g_known_next;

void own_note(const struct stat &st) {
    for (size_t i = 0; i < g_known_count; ++i)
        if (same_entry(g_known[i], st)) return;
    size_t i = g_known_count < OWN_KNOWN ? g_known_count++ : g_known_next++ % OWN_KNOWN;
    g_known[i].dev = (uint64_t)st.st_dev;
    g_known[i].ino = (uint64_t)st.st_ino;
}

void own_drop(const struct stat &st) {
    for (size_t i = 0; i < g_known_count; ++i)
        if (same_entry(g_known[i], st)) {
            g_known[i] = g_known[--g_known_count];
            return;
        }
}

int own_files_any(void) { return g_known_count > 0; }

int own_file_is(dev_t dev, ino_t ino) {
    for (size_t i = 0; i < g_known_count; ++i)
        if (same_entry(g_known[i], entry_id{(uint64_t)dev, (uint64_t)ino})) return 1;
    return 0;
}

/* Tests: forget them all, as a new process would. */
void own_known_reset(void) { g_known_count = g_known_next = 0; }
