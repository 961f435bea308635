// test_compare.cpp - -c: a copy whose bytes are those of a copy listed
// before it in its group says so on its size line; a copy that differs,
// even in its last byte, or of another size, does not; two empty files
// are the same; a copy changed after it was compared ahead is compared
// again as it is shown.  With one thread and with helpers alike.
#include "harness.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace bad;

namespace {

const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// A copy's line and its size line, as listed, with its mark (0: none).
std::string listed(int k, const std::string &path, long long size, int same) {
    std::string s = " [" + std::to_string(k) + "] " + path + "\n      " + std::to_string(size) +
                    " bytes.  Last modified ";
    std::string when = time_text(T0);
    if (same == 0) return s + when + "\n\n";
    return s + when.substr(0, 24) + "  same as [" + std::to_string(same) + "]\n\n";
}

struct Compare : ::testing::TestWithParam<const char *> {
    TempTree tree;
    void file(const std::string &rel, const std::string &text) {
        write_file(tree.at("C/" + rel), text);
        set_mtime(tree.at("C/" + rel), T0);
    }
    // Rewrites a file's bytes where they lie, never truncating it, so that
    // a helper reading its status meanwhile sees its size unchanged.
    void rewrite(const std::string &rel, const std::string &text) {
        int fd = open(tree.at("C/" + rel).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), (ssize_t)text.size());
        close(fd);
        set_mtime(tree.at("C/" + rel), T0);
    }
    RunOptions options() {
        RunOptions o;
        o.env = {{"UNTWINE_THREADS", GetParam()}};
        return o;
    }
};

}  // namespace

TEST_P(Compare, MarksOnlyIdenticalBytes) {
    const std::string big(300000, 'q');
    std::string last = big;
    last.back() = 'r';
    // listed from the directory read last: \D first
    file("A/F.TXT", big);
    file("B/F.TXT", last);
    file("C/F.TXT", big.substr(1));
    file("D/F.TXT", big);
    file("A/E.TXT", "");
    file("B/E.TXT", "");
    RunOptions o = options();
    o.input = "";
    RunResult r = run_untwine(tree, {"r", "-c", "-p", "\\"}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" Copies of equal size are compared: identical ones are marked.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(group_head("E.TXT") + listed(1, "\\B\\E.TXT", 0, 0) +
                         listed(2, "\\A\\E.TXT", 0, 1)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(group_head("F.TXT") + listed(1, "\\D\\F.TXT", 300000, 0) +
                         listed(2, "\\C\\F.TXT", 299999, 0) + listed(3, "\\B\\F.TXT", 300000, 0) +
                         listed(4, "\\A\\F.TXT", 300000, 1)),
              std::string::npos)
        << r.out;
    // without -c nothing is marked
    o.input = "";
    r = run_untwine(tree, {"r", "-p", "\\"}, o);
    EXPECT_EQ(r.out.find("same as"), std::string::npos) << r.out;
}

// At the first group's question the next group's copies have been compared
// ahead; one of them is rewritten then, to the same size: listed next, it
// is not marked, and the one still equal to the first is.
TEST_P(Compare, ACopyChangedAfterItWasComparedLosesItsMark) {
    file("X/A.TXT", "a");
    file("Y/A.TXT", "a");
    for (const char *d : {"X", "Y", "Z"}) file(std::string(d) + "/B.TXT", "bbbb");
    PipeSession s;
    RunOptions o = options();
    s.start(tree, {"r", "-c", "-p", "\\"}, o);
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_NE(s.output.find(group_head("A.TXT")), std::string::npos) << s.output;
    rewrite("Y/B.TXT", "bbbc");
    s.send("\n");
    ASSERT_EQ(s.wait_exit(), 0) << s.output << s.errors;
    // the group's copies, [2] with either time (a helper may read its
    // status between the write and the time put back) and no mark
    size_t at = s.output.find(group_head("B.TXT"));
    ASSERT_NE(at, std::string::npos) << s.output;
    std::string group = s.output.substr(at + group_head("B.TXT").size());
    group = group.substr(0, group.find(PROMPT));
    const std::string first = listed(1, "\\Z\\B.TXT", 4, 0), last = listed(3, "\\X\\B.TXT", 4, 1);
    const std::string second = " [2] \\Y\\B.TXT\n      4 bytes.  Last modified ";
    ASSERT_GT(group.size(), first.size() + second.size() + last.size()) << s.output;
    EXPECT_EQ(group.substr(0, first.size() + second.size()), first + second) << s.output;
    EXPECT_EQ(group.substr(group.size() - last.size()), last) << s.output;
    std::string middle = group.substr(first.size(), group.size() - first.size() - last.size());
    EXPECT_EQ(middle.find("same as"), std::string::npos) << s.output;
    EXPECT_EQ(std::count(middle.begin(), middle.end(), '\n'), 3) << s.output;
}

INSTANTIATE_TEST_SUITE_P(Compare, Compare, ::testing::Values("1", "4"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string("Threads") + p.param;
                         });
