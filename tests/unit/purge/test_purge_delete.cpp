// test_purge_delete.cpp - deleting one purged file: what is counted when,
// and the totals' 64-bit counters.
#include "harness.h"

#include "platform/platform.h"
#include "purge/purge.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PurgeDelete : ::testing::Test {
    TempTree tree;
    uint16_t flags = 0;
    void SetUp() override { files_matched = dirs_visited = files_deleted = bytes_freed = 0; }
    std::string out, err;
    // Offers the file in dir as the purge does, then deletes it.
    void del(const char *dir, const char *path) {
        ASSERT_EQ(dos_chdir(dir), 0);
        ASSERT_EQ(dos_dir_listed(0), 0);
        struct dos_listed file = {0, path, dos_file_id()};
        struct dos_stat st;
        int64_t size = dos_stat_listed(0, path, &st, &file.id) == 0 ? st.size : 0;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(purge_delete(&flags, &file, size), 0);
        err = ::testing::internal::GetCapturedStderr();
        out = ::testing::internal::GetCapturedStdout();
    }
};

}  // namespace

TEST_F(PurgeDelete, CountsTheSizeReadBeforeDeleting) {
    write_file(tree.at("C/A.BAK"), std::string(1234, 'a'));
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);

    del("\\", "\\A.BAK");
    EXPECT_EQ(out, " \\A.BAK deleted.\n");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(exists(tree.at("C/A.BAK")));
    EXPECT_EQ(files_deleted, 1);
    EXPECT_EQ(bytes_freed, 1234);
}

TEST_F(PurgeDelete, FileGoneBeforeItsTurn) {
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);

    // A real deletion fails and counts nothing.
    del("\\", "\\GONE.BAK");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "\\GONE.BAK: No such file or directory\n");
    EXPECT_EQ(files_deleted, 0);

    // Test mode refuses it as the real deletion does: the same line on
    // the same stream, and nothing counted.
    flags = OPT_TEST;
    del("\\", "\\GONE.BAK");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "\\GONE.BAK: No such file or directory\n");
    EXPECT_EQ(files_deleted, 0);
}

TEST_F(PurgeDelete, TotalsPrintSixtyFourBitCounts) {
    files_matched = 70000;
    dirs_visited = 40000;
    // One past the 16-bit maximum: a 16-bit counter would print 0.
    files_deleted = 65536;
    // 6 * 2^30 = 6442450944, too large for 32 bits.
    bytes_freed = 6LL << 30;
    ::testing::internal::CaptureStdout();
    print_purge_totals();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n 70000 file(s) processed in 40000 directories.\n"
              " 65536 file(s) deleted, freeing 6442450944 bytes of disk space.\n");
}
