// test_purge.cpp - the purge command end to end on real temporary trees,
// with the answers given on standard input.
#include "case_name.h"
#include "harness.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string ASK = " Delete file? (Yes/No/All/Dir/Quit) [y/n/a/d/q] : ";
const std::string SURE = " Are you sure? [y/n] (default is [n]) ";
const std::string TEST_LINE = " Test Mode: File will not actually be deleted...\n";
const std::string CLOSING = "\n Thank you for using UNTWINE!\n";
const std::string ERROR_NOTE = "\n NOTE: An error occurred during the execution of UNTWINE!\n"
                               " If you suspect that this is a bug, please let me know.\n";
const std::string NO_CONFIRM = " Additional prompting on Delete suppressed.\n";
const std::string TEST_MODE =
    " Test mode enabled: No delete, rename, or update will be performed.\n";

// A key answered at a one-key question: shown at the cursor, then Enter.
// An empty key is Enter alone (the default).
std::string key(const std::string &k) { return k.empty() ? "\n" : k + "\b\n"; }

std::string head(const std::string &where, const std::string &tmpl = "*.BAK") {
    return " Now Purging " + where + " ...\n Now searching for files matching " + tmpl + "\n";
}
std::string offered(const std::string &path) { return "\n " + path + "\n"; }
std::string deleted(const std::string &path) { return " " + path + " deleted.\n"; }
std::string kept(const std::string &path) { return " " + path + " not deleted.\n"; }
std::string totals(long long matched, long long dirs, long long del, long long bytes) {
    return "\n " + std::to_string(matched) + " file(s) processed in " + std::to_string(dirs) +
           " directories.\n " + std::to_string(del) + " file(s) deleted, freeing " +
           std::to_string(bytes) + " bytes of disk space.\n";
}

struct Purge : ::testing::Test {
    TempTree tree;
    RunResult r;
    void file(const std::string &rel, size_t size, unsigned mode = 0644) {
        write_file(tree.at(rel), std::string(size, 'x'), mode);
    }
    bool there(const std::string &rel) { return exists(tree.at(rel)); }
    void run(std::vector<std::string> args, const std::string &input,
             const std::string &cwd = "C") {
        r = run_untwine(tree, args, input, cwd);
        ASSERT_FALSE(r.timed_out);
    }
};

}  // namespace

// y deletes, n and Enter keep, q ends the run at once without totals.
TEST_F(Purge, YesNoEnterQuit) {
    file("C/A.BAK", 10);
    file("C/B.BAK", 20);
    file("C/C.BAK", 30);
    file("C/D.BAK", 40);
    file("C/KEEP.TXT", 5);
    file("C/SUB/E.BAK", 50);
    run({"p", "-p"}, "y\nn\n\nq\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + head("C:\\") + offered("\\A.BAK") + ASK + key("y") +
                         deleted("\\A.BAK") + offered("\\B.BAK") + ASK + key("n") +
                         kept("\\B.BAK") + offered("\\C.BAK") + ASK + key("") + kept("\\C.BAK") +
                         offered("\\D.BAK") + ASK + key("q") + CLOSING);
    EXPECT_FALSE(there("C/A.BAK"));
    for (auto f : {"C/B.BAK", "C/C.BAK", "C/D.BAK", "C/KEEP.TXT", "C/SUB/E.BAK"})
        EXPECT_TRUE(there(f)) << f;
}

// a: no more questions for the rest of the run, in every directory.
TEST_F(Purge, AllFilesForTheRestOfTheRun) {
    file("C/A.BAK", 1);
    file("C/B.BAK", 20);
    file("C/C.BAK", 300);
    file("C/SUB/D.BAK", 4000);
    file("C/SUB/DEEP/E.BAK", 50000);
    run({"p", "-p"}, "n\na\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + head("C:\\") + offered("\\A.BAK") + ASK + key("n") +
                         kept("\\A.BAK") + offered("\\B.BAK") + ASK + key("a") +
                         deleted("\\B.BAK") + offered("\\C.BAK") + deleted("\\C.BAK") +
                         offered("\\SUB\\D.BAK") + deleted("\\SUB\\D.BAK") +
                         offered("\\SUB\\DEEP\\E.BAK") + deleted("\\SUB\\DEEP\\E.BAK") +
                         totals(5, 3, 4, 54320) + CLOSING);
    EXPECT_TRUE(there("C/A.BAK"));
    EXPECT_EQ(list_tree(tree.c), (std::vector<std::string>{"A.BAK", "SUB/", "SUB/DEEP/"}));
}

// d covers the rest of its own directory only: the first file of the
// subdirectory, and of the next sibling, is asked about again.
TEST_F(Purge, RestOfDirectory) {
    file("C/T/A.BAK", 1);
    file("C/T/B.BAK", 2);
    file("C/T/C.BAK", 3);
    file("C/T/SUB/D.BAK", 4);
    file("C/T/SUB/E.BAK", 5);
    file("C/T/TWO/F.BAK", 6);
    file("C/T/TWO/G.BAK", 7);
    run({"p", "-p", "\\T"}, "n\nd\nn\nd\ny\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + head("C:\\T") + offered("\\T\\A.BAK") + ASK + key("n") +
                         kept("\\T\\A.BAK") + offered("\\T\\B.BAK") + ASK + key("d") +
                         deleted("\\T\\B.BAK") + offered("\\T\\C.BAK") + deleted("\\T\\C.BAK") +
                         offered("\\T\\SUB\\D.BAK") + ASK + key("n") + kept("\\T\\SUB\\D.BAK") +
                         offered("\\T\\SUB\\E.BAK") + ASK + key("d") + deleted("\\T\\SUB\\E.BAK") +
                         offered("\\T\\TWO\\F.BAK") + ASK + key("y") + deleted("\\T\\TWO\\F.BAK") +
                         offered("\\T\\TWO\\G.BAK") + ASK + key("") + kept("\\T\\TWO\\G.BAK") +
                         totals(7, 3, 4, 16) + CLOSING);
    EXPECT_EQ(list_tree(tree.at("C/T")),
              (std::vector<std::string>{"A.BAK", "SUB/", "SUB/D.BAK", "TWO/", "TWO/G.BAK"}));
}

// Without -p every file to be deleted is confirmed, also after a; anything
// but y keeps it.
TEST_F(Purge, ConfirmationOn) {
    file("C/A.BAK", 1);
    file("C/B.BAK", 2);
    file("C/C.BAK", 4);
    file("C/D.BAK", 8);
    file("C/E.BAK", 16);
    run({"p"}, "y\ny\ny\nn\na\n\ny\n");  // E.BAK: end of input, the default n
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + head("C:\\") + offered("\\A.BAK") + ASK + key("y") + SURE + key("y") +
                         deleted("\\A.BAK") + offered("\\B.BAK") + ASK + key("y") + SURE +
                         key("n") + kept("\\B.BAK") + offered("\\C.BAK") + ASK + key("a") + SURE +
                         key("") + kept("\\C.BAK") + offered("\\D.BAK") + SURE + key("y") +
                         deleted("\\D.BAK") + offered("\\E.BAK") + SURE + key("") +
                         kept("\\E.BAK") + totals(5, 1, 2, 9) + CLOSING);
    EXPECT_EQ(list_tree(tree.c), (std::vector<std::string>{"B.BAK", "C.BAK", "E.BAK"}));
}

// Test mode with the log: every accepted file is announced, logged, counted
// with its size (64-bit totals), and nothing is removed.
TEST_F(Purge, TestModeLogsAndCountsButRemovesNothing) {
    file("C/A.BAK", 5);
    file("C/SUB/B.BAK", 7);
    file("C/SUB/C.BAK", 9);
    // A sparse file of 5 GiB: its size alone passes 32 bits.
    int fd = open(tree.at("C/SUB/BIG.BAK").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
    close(fd);
    run({"p", "-t", "-l"}, "y\ny\ny\nn\na\ny\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, BANNER + TEST_MODE + " Logging actions in UNTWINE0.LOG.\n" + head("C:\\") +
                         offered("\\A.BAK") + ASK + key("y") + SURE + key("y") + TEST_LINE +
                         deleted("\\A.BAK") + offered("\\SUB\\B.BAK") + ASK + key("y") + SURE +
                         key("n") + kept("\\SUB\\B.BAK") + offered("\\SUB\\BIG.BAK") + ASK +
                         key("a") + SURE + key("y") + TEST_LINE + deleted("\\SUB\\BIG.BAK") +
                         offered("\\SUB\\C.BAK") + SURE + key("") + kept("\\SUB\\C.BAK") +
                         totals(4, 2, 2, (5LL << 30) + 5) + CLOSING);
    EXPECT_EQ(list_tree(tree.c),
              (std::vector<std::string>{"A.BAK", "SUB/", "SUB/B.BAK", "SUB/BIG.BAK", "SUB/C.BAK",
                                        "UNTWINE0.LOG"}));
    std::string log = read_file(tree.at("C/UNTWINE0.LOG"));
    const std::regex want(
        "\\\\A\\.BAK deleted: \\w{3} \\w{3} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"
        "\\\\SUB\\\\BIG\\.BAK deleted: \\w{3} \\w{3} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
    EXPECT_TRUE(std::regex_match(log, want)) << log;
}

// A real deletion with -l logs the deleted file; a failed one is not logged.
TEST_F(Purge, ReadOnlyFileFailsAndCountsAsProcessedOnly) {
    file("C/OK.BAK", 4);
    file("C/RO.BAK", 9, 0444);
    file("C/Z.BAK", 16);
    run({"p", "-p", "-l"}, "a\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\\RO.BAK: Permission denied\n");
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + " Logging actions in UNTWINE0.LOG.\n" + head("C:\\") +
                         offered("\\OK.BAK") + ASK + key("a") + deleted("\\OK.BAK") +
                         offered("\\RO.BAK") + offered("\\Z.BAK") + deleted("\\Z.BAK") +
                         totals(3, 1, 2, 20) + CLOSING);
    EXPECT_EQ(list_tree(tree.c), (std::vector<std::string>{"RO.BAK", "UNTWINE0.LOG"}));
    std::string log = read_file(tree.at("C/UNTWINE0.LOG"));
    const std::regex want("\\\\OK\\.BAK deleted: [^\n]{24}\n\\\\Z\\.BAK deleted: [^\n]{24}\n");
    EXPECT_TRUE(std::regex_match(log, want)) << log;
}

namespace {

struct TemplateCase {
    const char *name;
    std::vector<std::string> args;
    std::string tmpl;
    std::vector<std::string> paths;
};
void PrintTo(const TemplateCase &c, std::ostream *os) { *os << c.name; }

std::vector<TemplateCase> template_cases() {
    return {
        {"NoneGiven", {"p"}, "*.BAK", {"\\A.BAK"}},
        {"AllFilesMeansTheDefault", {"p", "-i*.*"}, "*.BAK", {"\\A.BAK"}},
        {"AnyOther", {"p", "-i*.txt"}, "*.TXT", {"\\B.TXT", "\\OLD.BAK\\C.TXT"}},
    };
}

}  // namespace

// "*.*", given or not, means the purge's own default *.BAK; any other
// template is used as given (upper-cased by the command line).
struct PurgeTemplate : Purge, ::testing::WithParamInterface<TemplateCase> {};

TEST_P(PurgeTemplate, IsTheDefaultOrAsGiven) {
    const TemplateCase &c = GetParam();
    file("C/A.BAK", 1);
    file("C/B.TXT", 2);
    file("C/OLD.BAK/C.TXT", 3);  // a directory matching the template
    SCOPED_TRACE(c.args.back());
    run(c.args, "");
    std::string body;
    for (auto &p : c.paths) body += offered(p) + ASK + key("") + kept(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + head("C:\\", c.tmpl) + body +
                         totals((long long)c.paths.size(), 2, 0, 0) + CLOSING);
    EXPECT_EQ(list_tree(tree.c),
              (std::vector<std::string>{"A.BAK", "B.TXT", "OLD.BAK/", "OLD.BAK/C.TXT"}));
}

INSTANTIATE_TEST_SUITE_P(Purge, PurgeTemplate, ::testing::ValuesIn(template_cases()), CaseName());

namespace {

const std::string LONG_NAME = std::string(251, 'a') + ".txt";  // as long as a host name

// A host path below C: as the purge shows it: each name as its DOS name;
// *aliased when one of them is an alias.
std::string dos_path(const std::string &host, bool *aliased) {
    std::string out;
    size_t from = 0;
    *aliased = false;
    while (from <= host.size()) {
        size_t slash = std::min(host.find('/', from), host.size());
        std::string name = host.substr(from, slash - from);
        char dos[DOS_NAME_MAX + 1];
        dos_name_for_host(name.c_str(), dos);
        *aliased = *aliased || !dos_valid_name(name.c_str());
        out += "\\" + std::string(dos);
        from = slash + 1;
    }
    return out;
}

struct HostTemplateCase {
    const char *name;
    std::string arg, shown;
    std::vector<std::string> hosts;  // the files offered, in the walk's order
};
void PrintTo(const HostTemplateCase &c, std::ostream *os) { *os << c.name; }

std::vector<HostTemplateCase> host_template_cases() {
    return {
        {"LongExtension", "-i*.docx", "*.DOCX", {"Annual Report.docx", "x.docx", "SUB/b.docx"}},
        {"BeginningOfALongName", "-iannual*.*", "ANNUAL*.*", {"Annual Report.docx"}},
        {"ShortExtensionNotTheAliases", "-i*.DOC", "*.DOC", {"OLD.DOC"}},
        {"FullEightThreeName", "-iABCDEFGH.TXT", "ABCDEFGH.TXT", {"SUB/ABCDEFGH.TXT"}},
        {"AsLongAsAHostName",
         "-i" + LONG_NAME,
         std::string(251, 'A') + ".TXT",
         {"SUB/" + LONG_NAME}},
    };
}

}  // namespace

// A template finds an 8.3 file by its DOS name and a file with an alias
// by its host name, so the purge offers (and would delete) exactly the
// files the template names, never those whose aliases happen to match.
struct PurgeHostTemplate : Purge, ::testing::WithParamInterface<HostTemplateCase> {};

TEST_P(PurgeHostTemplate, OffersTheFilesItNames) {
    const HostTemplateCase &c = GetParam();
    for (const std::string &h :
         {std::string("Annual Report.docx"), std::string("OLD.DOC"), std::string("x.docx"),
          std::string("readme.txt"), std::string("SUB/b.docx"), std::string("SUB/ABCDEFGH.TXT"),
          "SUB/" + LONG_NAME})
        file("C/" + h, 1);
    std::vector<std::string> before = list_tree(tree.c);
    run({"p", "-t", "-p", c.arg}, "a\n");
    std::string body;
    for (size_t i = 0; i < c.hosts.size(); i++) {
        bool aliased;
        std::string p = dos_path(c.hosts[i], &aliased);
        body += offered(p) + (aliased ? "      host: " + tree.at("C/" + c.hosts[i]) + "\n" : "") +
                (i == 0 ? ASK + key("a") : "") + TEST_LINE + deleted(p);
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, BANNER + TEST_MODE + NO_CONFIRM + head("C:\\", c.shown) + body +
                         totals((long long)c.hosts.size(), 2, (long long)c.hosts.size(),
                                (long long)c.hosts.size()) +
                         CLOSING);
    EXPECT_EQ(list_tree(tree.c), before);
}

INSTANTIATE_TEST_SUITE_P(Purge, PurgeHostTemplate, ::testing::ValuesIn(host_template_cases()),
                         CaseName());

namespace {

struct HeaderCase {
    const char *name;
    std::vector<std::string> args;
    std::string cwd, where;
    int dirs;
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

std::vector<HeaderCase> header_cases() {
    return {
        {"CurrentDrive", {"p"}, "C/WORK", "C:\\WORK", 2},
        {"AnotherDrivesRoot", {"p", "D:"}, "C/WORK", "D:\\", 3},
        {"AnotherDrivesDirectory", {"p", "D:\\X"}, "C/WORK", "D:\\X", 2},
        {"StartedOnAnotherDrive", {"p"}, "D/X", "D:\\X", 2},
    };
}

}  // namespace

// The header names the current drive when no drive is given, else the
// given one; a tree without a matching file still counts every directory.
struct PurgeHeader : Purge, ::testing::WithParamInterface<HeaderCase> {};

TEST_P(PurgeHeader, DriveAndEmptyTree) {
    const HeaderCase &c = GetParam();
    make_dirs(tree.at("C/WORK/SUB"));
    make_dirs(tree.at("D/X/Y"));
    file("D/X/A.TXT", 1);
    SCOPED_TRACE(c.where);
    run(c.args, "", c.cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + head(c.where) + totals(0, c.dirs, 0, 0) + CLOSING);
}

INSTANTIATE_TEST_SUITE_P(Purge, PurgeHeader, ::testing::ValuesIn(header_cases()), CaseName());

TEST_F(Purge, HiddenAndSystemFilesAreNeverOffered) {
    file("C/A.BAK", 3);
    file("C/.hid.bak", 3);
    file("C/.hdir/IN.BAK", 3);
    ASSERT_EQ(symlink("A.BAK", tree.at("C/LINK.BAK").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", tree.at("C/DANGLE.BAK").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.at("C/PIPE.BAK").c_str(), 0644), 0);
    run({"p", "-p"}, "a\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + head("C:\\") + offered("\\A.BAK") + ASK + key("a") +
                         deleted("\\A.BAK") + totals(1, 1, 1, 3) + CLOSING);
    for (auto f : {"C/.hid.bak", "C/.hdir/IN.BAK", "C/LINK.BAK", "C/DANGLE.BAK", "C/PIPE.BAK"})
        EXPECT_TRUE(there(f)) << f;
}

// A drive that cannot be made current ends the run with the walk's message
// and the error status, without totals.
TEST_F(Purge, MissingDrive) {
    file("C/A.BAK", 1);
    run({"p", "Q:"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + head("Q:\\") + "ERROR: Cannot set disk as Q:\n" + ERROR_NOTE);
    EXPECT_TRUE(there("C/A.BAK"));
}

// Paths past 80 characters are offered, deleted and counted like any
// other: a file path of 86 in a directory of 80, one of 88 in a directory
// of 84 below it.
TEST_F(Purge, PathsOverEightyCharacters) {
    std::string host = "C", dos;
    for (int i = 0; i < 8; i++) {  // 8 x "\LEVEL00n" = 72 characters
        std::string name = "LEVEL00" + std::to_string(i);
        host += "/" + name;
        dos += "\\" + name;
    }
    file(host + "/ABCDEFG/A.BAK", 1);      // directory path of 80
    file(host + "/ABCDEFG/WAY/B.BAK", 2);  // directory path of 84
    run({"p", "-p"}, "a\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string a = dos + "\\ABCDEFG\\A.BAK", b = dos + "\\ABCDEFG\\WAY\\B.BAK";
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + head("C:\\") + "\n " + a + "\n" + ASK + "a\b\n " + a +
                         " deleted.\n\n " + b + "\n " + b + " deleted.\n" + totals(2, 11, 2, 3) +
                         CLOSING);
    EXPECT_FALSE(there(host + "/ABCDEFG/A.BAK"));
    EXPECT_FALSE(there(host + "/ABCDEFG/WAY/B.BAK"));
}
