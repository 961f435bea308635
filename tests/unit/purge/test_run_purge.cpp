// test_run_purge.cpp - the purge command run twice in one process: each
// run starts with its counters and its dialogue afresh.
#include "harness.h"

#include "platform/platform.h"
#include "platform/platform_test.h"
#include "purge/purge.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char ASK[] = " Delete file? (Yes/No/All/Dir/Quit) [y/n/a/d/q] : ";

}  // namespace

TEST(RunPurge, EachRunStartsWithItsCountersAndQuestionsAfresh) {
    TempTree tree;
    write_file(tree.at("C/T/A.BAK"), "1");
    write_file(tree.at("C/T/B.BAK"), "22");
    ScopedDrives drives(tree, "C");
    ASSERT_EQ(drives.init_status, 0);
    struct run_rec run {};
    run.options.flags = OPT_TEST;  // nothing is deleted: the second run finds both
    run.options.target_drive = -1;
    run.options.target_path = "\\T";
    snprintf(run.options.tmpl, sizeof run.options.tmpl, "%s", "*.*");

    // a: both deleted (in test mode), no further question
    con_test_input("a\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_purge(&run), 0);
    std::string first = ::testing::internal::GetCapturedStdout();
    // the second run asks again: n for each
    con_test_input("n\nn\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_purge(&run), 0);
    std::string second = ::testing::internal::GetCapturedStdout();
    con_test_input(nullptr);

    const std::string head = " Now Purging C:\\T ...\n Now searching for files matching *.BAK\n";
    const std::string test_mode = " Test Mode: File will not actually be deleted...\n";
    EXPECT_EQ(first, head + "\n \\T\\A.BAK\n" + ASK + "a\b\n" + test_mode +
                         " \\T\\A.BAK deleted.\n" + "\n \\T\\B.BAK\n" + test_mode +
                         " \\T\\B.BAK deleted.\n" +
                         "\n 2 file(s) processed in 1 directories.\n"
                         " 2 file(s) deleted, freeing 3 bytes of disk space.\n");
    EXPECT_EQ(second, head + "\n \\T\\A.BAK\n" + ASK + "n\b\n \\T\\A.BAK not deleted.\n" +
                          "\n \\T\\B.BAK\n" + ASK + "n\b\n \\T\\B.BAK not deleted.\n" +
                          "\n 2 file(s) processed in 1 directories.\n"
                          " 0 file(s) deleted, freeing 0 bytes of disk space.\n");
}
