/*
 * steps.cpp - the steps the rooms above the tree register with it, so that
 * it lets go of and forgets what they hold without naming them.
 */
#include "platform/tree/tree.h"

static step_table<void(void), 4> g_let_go;
static step_table<void(void), 8> g_reset;

void tree_on_let_go(void (*step)(void)) { g_let_go.add(step); }

void tree_let_go(void) {
    for (int i = 0; i < g_let_go.count; ++i) g_let_go.steps[i]();
}

void tree_on_reset(void (*step)(void)) { g_reset.add(step); }

void tree_reset_rooms(void) {
    for (int i = 0; i < g_reset.count; ++i) g_reset.steps[i]();
}
