// start_fixture.h - a fresh tree with the run started in C:\WORK, for the
// unit tests of the pieces that work from the start directory.
#ifndef UNTWINE_TEST_START_FIXTURE_H
#define UNTWINE_TEST_START_FIXTURE_H

#include "harness.h"

#include "dups/dups.h"
#include "platform/platform.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <memory>

// C: and D: mapped into the tree, C:\WORK current, and the run's start
// drive and directory set from it as the start-up sets them (flags 0), its
// work files there.  A fixture that adds to
// SetUp calls this one first and stops on its fatal failure.
struct StartInWork : ::testing::Test {
    TempTree tree;
    std::unique_ptr<ScopedDrives> drives;
    struct run_rec state {};

    void SetUp() override {
        make_dirs(tree.at("C/WORK"));
        drives = std::make_unique<ScopedDrives>(tree, "C/WORK");
        ASSERT_EQ(drives->init_status, 0);
        state.start_drive = (int16_t)dos_get_drive();
        ASSERT_EQ(dos_get_cwd_string(&state.start_dir), 0);
        work_files_in(&state);
    }
};

#endif
