/*
 * finish_steps.cpp - the clean-up steps the exit runs.  The subsystems
 * register them here, below themselves and the exit, so the exit needs to
 * know none of them.
 */
#include "ui/ui.h"

/* The duplicates command and the log register theirs: a few are enough. */
enum { FINISH_STEPS_MAX = 8 };

static void (*finish_steps[FINISH_STEPS_MAX])(void);
static int finish_step_count = 0;

int at_finish(void (*step)(void)) {
    for (int i = 0; i < finish_step_count; i++) {
        if (finish_steps[i] == step) return 0;
    }
    if (finish_step_count == FINISH_STEPS_MAX) return -1;
    finish_steps[finish_step_count++] = step;
    return 0;
}

void run_finish_steps(void) {
    for (int i = 0; i < finish_step_count; i++) finish_steps[i]();
}
