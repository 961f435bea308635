// test_long_paths.cpp - directories whose DOS paths pass 80 characters:
// walked, listed, deleted, updated, renamed, purged and logged with their
// full paths, and the walk goes on after them.
#include "test_bad_input.h"

#include <regex>

using namespace bad;

namespace {

const time_t T = 778773789;  // Mon Sep 05 14:03:09 1994

// A DOS path below \T of exactly len characters, made of 8.3 names.
std::string deep_path(size_t len) {
    std::string p = "\\T";
    for (int i = 0; len - p.size() >= 11; i++) p += "\\D" + std::to_string(1000000 + i);
    if (len - p.size() == 10) p += "\\XXXX";
    p += "\\" + std::string(len - p.size() - 1, 'E');
    return p;
}

// The log's lines without their time texts, which must each be one.
std::vector<std::string> log_lines(const std::string &text) {
    static const std::regex line("(.*): [A-Z][a-z]{2} [A-Z][a-z]{2} [0-3][0-9] "
                                 "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
    std::vector<std::string> out;
    size_t from = 0, end;
    while ((end = text.find('\n', from)) != std::string::npos) {
        std::smatch m;
        std::string l = text.substr(from, end - from);
        out.push_back(std::regex_match(l, m, line) ? m[1].str() : "bad line: " + l);
        from = end + 1;
    }
    return out;
}

struct LongPaths : ::testing::TestWithParam<size_t> {
    TempTree tree;
    std::string deep;
    void SetUp() override {
        deep = deep_path(GetParam());
        ASSERT_EQ(deep.size(), GetParam());
        make_dirs(tree.at("C/WORK"));
        // \T, the deep directory, and \T\Z, walked after the deep branch
        for (const auto &[dir, tag] :
             {std::pair<std::string, std::string>{"\\T", "top"}, {deep, "deep"}, {"\\T\\Z", "z"}}) {
            for (const char *name : {"A.TXT", "B.TXT", "C.TXT", "X.BAK"}) {
                if (dir == "\\T\\Z" && std::string(name) != "A.TXT" && std::string(name) != "X.BAK")
                    continue;
                std::string h = tree.at("C" + host_of(dir) + "/" + name);
                write_file(h, tag + " " + name + "\n");
                set_mtime(h, T);
            }
        }
    }
    std::string file(const std::string &dos) { return tree.at("C" + host_of(dos)); }
    RunResult run(const std::vector<std::string> &args, const std::string &input) {
        RunOptions o;
        o.cwd = "C/WORK";
        o.input = input;
        RunResult r = run_untwine(tree, args, o);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
};

}  // namespace

// Every directory of the walk is announced with its path in full, in
// order, the deep one and \T\Z after it; the copies in the deep one are
// listed, deleted, updated, renamed and logged with their full paths.
TEST_P(LongPaths, TheDuplicatesJob) {
    const std::string a = deep + "\\A.TXT", b = deep + "\\B.TXT", c = deep + "\\C.TXT";
    RunResult r = run({"r", "-p", "-l", "\\T"},
                      "d\n2\ni\n"              // A.TXT: delete the deep copy
                      "u\n1\n2\ni\n"           // B.TXT: the deep copy from \T's
                      "r\n1\n\\T\\Z\\C.TXT\n"  // C.TXT: the deep copy moved
                      "i\n");                  // X.BAK
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Announced in full: every level of the deep branch, then \T\Z.
    size_t at = 0;
    for (size_t end = 2; end != std::string::npos; end = deep.find('\\', end + 1)) {
        at = r.out.find(" Now searching " + deep.substr(0, end) + (end == 2 ? " " : "\r"), at);
        ASSERT_NE(at, std::string::npos) << deep.substr(0, end);
    }
    at = r.out.find(" Now searching " + deep + "\r", at);
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(r.out.find(" Now searching \\T\\Z", at), std::string::npos);

    auto sz = [](const std::string &tag, const char *name) {
        return (long long)(tag + " " + name + "\n").size();
    };
    const std::string list_a =
        group_head("A.TXT") + copy_line(1, "\\T\\Z\\A.TXT", sz("z", "A.TXT"), T) +
        copy_line(2, a, sz("deep", "A.TXT"), T) + copy_line(3, "\\T\\A.TXT", sz("top", "A.TXT"), T);
    const std::string list_a2 = group_head("A.TXT") +
                                copy_line(1, "\\T\\Z\\A.TXT", sz("z", "A.TXT"), T) +
                                copy_line(2, "\\T\\A.TXT", sz("top", "A.TXT"), T);
    const std::string list_b = group_head("B.TXT") + copy_line(1, b, sz("deep", "B.TXT"), T) +
                               copy_line(2, "\\T\\B.TXT", sz("top", "B.TXT"), T);
    // after the update b has \T's bytes and time
    const std::string list_b2 = group_head("B.TXT") + copy_line(1, b, sz("top", "B.TXT"), T) +
                                copy_line(2, "\\T\\B.TXT", sz("top", "B.TXT"), T);
    const std::string list_c = group_head("C.TXT") + copy_line(1, c, sz("deep", "C.TXT"), T) +
                               copy_line(2, "\\T\\C.TXT", sz("top", "C.TXT"), T);
    const std::string list_x = group_head("X.BAK") +
                               copy_line(1, "\\T\\Z\\X.BAK", sz("z", "X.BAK"), T) +
                               copy_line(2, deep + "\\X.BAK", sz("deep", "X.BAK"), T) +
                               copy_line(3, "\\T\\X.BAK", sz("top", "X.BAK"), T);
    size_t from = r.out.find(" Duplicate file <");
    ASSERT_NE(from, std::string::npos) << r.out.substr(0, 2000);
    expect_text(r.out.substr(from),
                list_a + PROMPT + key("d") + " Which files to delete?  Delete " + a + ".\n " + a +
                    " deleted.\n" + PRESS + list_a2 + PROMPT + key("i") + list_b + PROMPT +
                    key("u") + " Which files to update?  According to which file? " +
                    " Updating according to \\T\\B.TXT.\n Updated " + b + ".\n" + PRESS + list_b2 +
                    PROMPT + key("i") + list_c + PROMPT + key("r") +
                    " Which file to rename?  New name (including path) ?  Renamed " + c +
                    " to \\T\\Z\\C.TXT.\n" + PRESS + list_x + PROMPT + key("i") + CLOSING);

    EXPECT_FALSE(exists(file(a)));
    EXPECT_EQ(read_file(file(b)), "top B.TXT\n");
    EXPECT_FALSE(exists(file(c)));
    EXPECT_EQ(read_file(file("\\T\\Z\\C.TXT")), "deep C.TXT\n");
    EXPECT_EQ(log_lines(read_file(tree.at("C/WORK/UNTWINE0.LOG"))),
              (std::vector<std::string>{a + " deleted", c + " renamed to \\T\\Z\\C.TXT"}));
}

// The purge offers, deletes, counts and logs the deep file with its full
// path, and goes on to \T\Z after it.
TEST_P(LongPaths, ThePurge) {
    const std::string x = deep + "\\X.BAK";
    size_t dirs = 2;  // \T and \T\Z, then every level of the deep branch
    for (size_t i = 2; i < deep.size(); i++) dirs += deep[i] == '\\';
    RunResult r = run({"p", "-p", "-l", "\\T"}, "a\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_text(r.out, BANNER + NO_CONFIRM + " Logging actions in UNTWINE0.LOG.\n" +
                           purge_head("C:\\T") + offered("\\T\\X.BAK") + ASK + key("a") +
                           " \\T\\X.BAK deleted.\n" + offered(x) + " " + x + " deleted.\n" +
                           offered("\\T\\Z\\X.BAK") + " \\T\\Z\\X.BAK deleted.\n" +
                           totals(3, (long long)dirs, 3, 10 + 11 + 8) + CLOSING);
    for (const std::string &f : {std::string("\\T\\X.BAK"), x, std::string("\\T\\Z\\X.BAK")})
        EXPECT_FALSE(exists(file(f))) << f;
    EXPECT_TRUE(exists(file(deep + "\\A.TXT")));
    EXPECT_EQ(
        log_lines(read_file(tree.at("C/WORK/UNTWINE0.LOG"))),
        (std::vector<std::string>{"\\T\\X.BAK deleted", x + " deleted", "\\T\\Z\\X.BAK deleted"}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPaths, ::testing::Values(81, 200, 1000),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                             return "Path" + std::to_string(p.param);
                         });
