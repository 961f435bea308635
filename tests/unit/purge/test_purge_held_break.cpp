// test_purge_held_break.cpp - a break while the purge deletes a file waits
// for the deletion's log line and report.
#include "harness.h"
#include "slow_delete.h"

#include "log/log.h"
#include "purge/purge.h"
#include "ui/ui.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that a deletion interrupted by a break has written its log line and its report by the
// time the handler runs. The test fills in these two paths before the deletion starts, because
// check_and_exit takes no arguments. The verdict comes back as an exit status, 40 meaning both
// texts were found.
std::string log_path, out_path;

void check_and_exit() {
    std::string log = read_file(log_path);
    std::string out = read_file(out_path);
    if (log.rfind("\\WORK\\A.BAK deleted: ", 0) != 0) _exit(41);
    if (out != " \\WORK\\A.BAK deleted.\n") _exit(42);
    _exit(40);
}

}  // namespace

TEST(PurgeHeldBreak, ASlowDeleteIsLoggedAndReportedBeforeTheHandler) {
    TempTree tree;
    write_file(tree.at("C/WORK/A.BAK"), "x");
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);
    log_path = tree.at("C/WORK/UNTWINE0.LOG");
    out_path = tree.at("out.txt");
    int st = slow_delete::held_break_in_delete(check_and_exit, [] {
        std::string start_dir;
        if (dos_get_cwd_string(&start_dir) != 0) _exit(94);
        if (open_log(start_dir.c_str()) != 0) _exit(95);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(96);
        uint16_t flags = OPT_LOG;
        if (dos_dir_listed(0) != 0) _exit(97);
        struct dos_listed file = {0, "\\WORK\\A.BAK", dos_file_id()};
        struct dos_stat shown;
        if (dos_stat_listed(0, file.path, &shown, &file.id) != 0) _exit(98);
        purge_delete(&flags, &file, shown.size);
    });
    EXPECT_EQ(st, 40) << "41: no log line, 42: not reported first";
    EXPECT_FALSE(exists(tree.at("C/WORK/A.BAK")));
}
