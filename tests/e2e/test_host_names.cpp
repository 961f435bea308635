// test_host_names.cpp - host names where aliases hide them: a copy whose
// path holds an alias shows the host path below it and its group the host
// name behind the alias, an 8.3 tree shows nothing more; two host names
// sharing an alias are never one group, nor hide each other in their
// directory; the log names the host file of an aliased deletion or rename.
#include "harness.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_test.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

using namespace bad;

namespace {

const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// Two names of this form share the alias GC~CYSN5.GZ.
const std::string ALPHA = "gcloud_alpha_spanner_samples_list.1.gz";
const std::string BETA = "gcloud_beta_ai_endpoints_direct-raw-predict.1.gz";

std::string alias(const std::string &host) {
    char a[DOS_NAME_MAX + 1];
    dos_alias_for_host(host.c_str(), a);
    return a;
}

// The drive's host directory as the program names it.
std::string real_of(const TempTree &t) {
    char real[PATH_MAX];
    return realpath(t.at("C").c_str(), real) ? real : "?";
}

// The part of the output from the group of name on.
std::string group_of(const std::string &out, const std::string &name) {
    size_t at = out.find(" Duplicate file < " + name + " >");
    return at == std::string::npos ? "" : out.substr(at);
}

struct HostNames : ::testing::Test {
    TempTree tree;
    void file(const std::string &rel, const std::string &text = "x") {
        write_file(tree.at("C/" + rel), text);
        set_mtime(tree.at("C/" + rel), T0);
    }
};

}  // namespace

// A long name, one of other letters and one of two cases: each copy shows
// its host path on the line below its own, the group the host name behind
// the alias; the copies of an 8.3 name show exactly what they always did.
TEST_F(HostNames, AnAliasedCopyShowsItsHostPath) {
    for (const char *d : {"PROJ", "NOTES"}) {
        file(std::string(d) + "/Budget 2026.xlsx");
        file(std::string(d) + "/Gr\xc3\xb6\xc3\x9f"
                              "e.txt");
        file(std::string(d) + "/readme.txt");
    }
    file("Long Dir/sub/readme.txt");
    RunResult r = run_untwine(tree, {"r", "-p", "\\"}, "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string real = real_of(tree);
    struct {
        std::string host;
        std::string shown;  // as the screen shows it
    } longs[] = {{"Budget 2026.xlsx", "Budget 2026.xlsx"},
                 {"Gr\xc3\xb6\xc3\x9f"
                  "e.txt",
                  "Gr\xc3\xb6\xc3\x9f"
                  "e.txt"}};
    for (const auto &l : longs) {
        SCOPED_TRACE(l.host);
        const std::string a = alias(l.host);
        std::string g = group_of(r.out, a);
        ASSERT_NE(g, "") << r.out;
        EXPECT_EQ(g.rfind(group_head(a, l.shown), 0), 0u) << g;
        for (const char *d : {"PROJ", "NOTES"})
            EXPECT_NE(g.find("] \\" + std::string(d) + "\\" + a + "\n      host: " + real + "/" +
                             d + "/" + l.shown + "\n      1 bytes.  Last modified " +
                             time_text(T0) + "\n\n"),
                      std::string::npos)
                << g;
    }
    // README.TXT: the two 8.3 copies as before, the one below an aliased
    // directory with its host path
    std::string g = group_of(r.out, "README.TXT");
    ASSERT_EQ(g.rfind(group_head("README.TXT"), 0), 0u) << g;
    g = g.substr(0, g.find(PROMPT));
    for (const char *d : {"PROJ", "NOTES"})
        EXPECT_NE(g.find("] \\" + std::string(d) + "\\README.TXT\n      1 bytes."),
                  std::string::npos)
            << g;
    EXPECT_NE(g.find("] \\" + alias("Long Dir") + "\\SUB\\README.TXT\n      host: " + real +
                     "/Long Dir/sub/readme.txt\n"),
              std::string::npos)
        << g;
    EXPECT_EQ(std::count(g.begin(), g.end(), '\n'), 2 + 3 * 3 + 1);
}

// Two different host names that share an alias are no duplicates: the two
// copies of the one make a group, with its host name, and the copy of the
// other is in none.  In one directory both are reached, each by an alias
// of its own.
TEST_F(HostNames, NamesSharingAnAliasAreKeptApart) {
    ASSERT_EQ(alias(ALPHA), alias(BETA));
    const std::string a = alias(ALPHA);
    file("A/" + ALPHA);
    file("B/" + BETA);
    file("C/" + ALPHA);
    RunResult r = run_untwine(tree, {"r", "-p", "\\"}, "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    std::string g = group_of(r.out, a);
    ASSERT_EQ(g.rfind(group_head(a, ALPHA), 0), 0u) << r.out;
    EXPECT_NE(g.find("] \\A\\" + a + "\n"), std::string::npos) << g;
    EXPECT_NE(g.find("] \\C\\" + a + "\n"), std::string::npos) << g;
    EXPECT_EQ(r.out.find("\\B\\" + a), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" [3] "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(BETA), std::string::npos) << r.out;

    // in one directory: both offered, each under its own name, and each
    // deletion takes its own file
    file("D/" + ALPHA, "alpha");
    file("D/" + BETA, "beta");
    RunResult p = run_untwine(tree, {"p", "-p", "-i*.GZ", "\\D"}, "a\n");
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.out.find(" 2 file(s) deleted, freeing 9 bytes"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("      host: " + real_of(tree) + "/D/" + ALPHA + "\n"), std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("      host: " + real_of(tree) + "/D/" + BETA + "\n"), std::string::npos)
        << p.out;
    EXPECT_FALSE(exists(tree.at("C/D/" + ALPHA)));
    EXPECT_FALSE(exists(tree.at("C/D/" + BETA)));
}

// The log line of a deletion or rename whose path holds an alias is
// followed by one line with the host path, or both; a line without an
// alias stands alone, as it always did.
TEST_F(HostNames, TheLogNamesTheHostFile) {
    make_dirs(tree.at("C/WORK"));
    file("T/X/Budget 2026.xlsx", "x");
    file("T/Y/Budget 2026.xlsx", "yy");
    file("T/Z/Budget 2026.xlsx", "zzz");
    file("T/X/PLAIN.TXT", "p");
    file("T/Y/PLAIN.TXT", "q");
    const std::string a = alias("Budget 2026.xlsx"), real = real_of(tree);
    // the first listed is \T\Z (the walk's last): deleted; then the first
    // of the two left renamed; then PLAIN.TXT's first deleted
    RunResult r =
        run_untwine(tree, {"r", "-p", "-l", "\\T"}, "d\n1\nr\n1\nNEW.TXT\nd\n1\n", "C/WORK");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string log = read_file(tree.at("C/WORK/UNTWINE0.LOG"));
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(log.substr(at, end - at));
    ASSERT_EQ(lines.size(), 5u) << log;
    EXPECT_EQ(lines[0].rfind("\\T\\Z\\" + a + " deleted: ", 0), 0u) << log;
    EXPECT_EQ(lines[1], " host: " + real + "/T/Z/Budget 2026.xlsx");
    EXPECT_EQ(lines[2].rfind("\\T\\Y\\" + a + " renamed to NEW.TXT: ", 0), 0u) << log;
    EXPECT_EQ(lines[3], " host: " + real + "/T/Y/Budget 2026.xlsx -> " + real + "/NEW.TXT");
    EXPECT_EQ(lines[4].rfind("\\T\\Y\\PLAIN.TXT deleted: ", 0), 0u) << log;
    EXPECT_EQ(read_file(tree.at("C/NEW.TXT")), "yy");
}

// Names equal but for case are one name, as 8.3 names are: their copies
// are one group, shown under the host name of the first.
TEST_F(HostNames, NamesEqualButForCaseAreOneName) {
    file("A/Annual Report.docx");
    file("B/ANNUAL REPORT.DOCX");
    file("C/annual report.doc");
    const std::string a = alias("Annual Report.docx");
    ASSERT_EQ(a, alias("ANNUAL REPORT.DOCX"));
    RunResult r = run_untwine(tree, {"r", "-p", "\\"}, "");
    ASSERT_FALSE(r.timed_out);
    std::string g = group_of(r.out, a);
    ASSERT_NE(g, "") << r.out;
    EXPECT_NE(g.find("] \\A\\" + a + "\n"), std::string::npos) << g;
    EXPECT_NE(g.find("] \\B\\" + a + "\n"), std::string::npos) << g;
    EXPECT_EQ(r.out.find("annual report.doc\n"), std::string::npos) << r.out;
}

// The messages that name a host value (the working directory, a drive's
// mapping, a drive's current directory) show its control bytes and
// invalid UTF-8 escaped, never raw.
TEST(HostValues, AreShownEscapedInMessages) {
    TempTree tree;
    const std::string hostile = "esc\033]0;title\a\033[2Jx\xff";
    make_dirs(tree.at(hostile));
    char real[PATH_MAX];
    ASSERT_NE(realpath(tree.at(hostile).c_str(), real), nullptr);
    std::string shown;
    dos_escape_host(real, &shown);
    RunOptions o;
    o.cwd = hostile;  // on no drive
    RunResult r = run_untwine(tree, {"r"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "UNTWINE: the working directory " + shown +
                         " lies on no drive (set UNTWINE_DRIVE_C)\n");
    // a mapping to no directory
    o.cwd = "C";
    o.env = {{"UNTWINE_DRIVE_E", "/nonexistent/" + hostile}};
    r = run_untwine(tree, {"r"}, o);
    EXPECT_EQ(r.status, 1);
    std::string mapping;
    dos_escape_host(("/nonexistent/" + hostile).c_str(), &mapping);
    EXPECT_EQ(r.err, "UNTWINE: drive E: is mapped to " + mapping +
                         ", which is no directory (UNTWINE_DRIVE_E)\n");
    // a current directory that is none
    o.env = {{"UNTWINE_CWD_D", "\\" + hostile}};
    r = run_untwine(tree, {"r"}, o);
    EXPECT_EQ(r.status, 1);
    std::string cwd;
    dos_escape_host(("\\" + hostile).c_str(), &cwd);
    EXPECT_EQ(r.err, "UNTWINE: UNTWINE_CWD_D=" + cwd + " is no directory on drive D:\n");
    for (const std::string *text : {&r.out, &r.err})
        for (char c : {'\033', '\a', '\xff'}) EXPECT_EQ(text->find(c), std::string::npos);
}
