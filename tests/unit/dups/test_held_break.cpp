// test_held_break.cpp - a break that arrives while a deletion runs waits
// until the deletion is reported and logged; then the handler runs, and
// the next item of the list is never started.
#include "group_fixture.h"
#include "slow_delete.h"

#include "log/log.h"

#include <fcntl.h>

namespace {

std::string log_path, out_path, next_path;

// The child's break handler: what the log and the console hold when it
// runs, as its exit status.
void check_and_exit() {
    std::string log = read_file(log_path);
    std::string out = read_file(out_path);
    const std::string report = " \\G1\\F.TXT deleted.\n";
    if (log.rfind("\\G1\\F.TXT deleted: ", 0) != 0) _exit(41);
    if (out.size() < report.size() ||
        out.compare(out.size() - report.size(), report.size(), report) != 0)
        _exit(42);
    if (!exists(next_path)) _exit(43);  // the next item was started
    _exit(40);
}

}  // namespace

struct HeldBreak : GroupFixture {
    void SetUp() override {
        GroupFixture::SetUp();
        set_dirs({"\\G1", "\\G2", "\\G3"});
        for (int k = 1; k <= 3; k++)
            write_file(tree.at("C/G" + std::to_string(k) + "/F.TXT"), "copy\n");
        log_path = tree.at("C/WORK/UNTWINE0.LOG");
        out_path = tree.at("out.txt");
        next_path = tree.at("C/G2/F.TXT");
    }
};

TEST_F(HeldBreak, ASlowDeleteStillFindsItsLineInTheLog) {
    set_group("F.TXT", {0, 1, 2});
    int st = slow_delete::held_break_in_delete(check_and_exit, [&] {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(96);
        state.options.flags = OPT_LOG;
        if (open_log(state.start_dir.c_str()) != 0) _exit(95);
        con_test_input("");
        delete_instances(&grp, &state, "1,2");
    });
    EXPECT_EQ(st, 40) << "41: no log line, 42: no report, 43: the next item began";
    EXPECT_FALSE(exists(tree.at("C/G1/F.TXT")));
    EXPECT_TRUE(exists(tree.at("C/G2/F.TXT")));
}
