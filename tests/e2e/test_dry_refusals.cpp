// test_dry_refusals.cpp - a dry run (-t) reports what the real run would
// refuse as that refusal.  For each refusal two identical trees are run,
// one for real and one with -t: the dry run's output, less its test-mode
// lines, is the real run's, line for line and stream for stream, and
// neither run changes a file or writes a log line.
#include "harness.h"
#include "other_users.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bad::ASK;
using bad::NEW_NAME;
using bad::PROMPT;
using bad::WHICH_DELETE;
using bad::WHICH_RENAME;
using bad::WHICH_SOURCE;
using bad::WHICH_UPDATE;

const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// The lines only a dry run prints; the rest of its output is the real run's.
const std::string DRY_LINES[] = {
    bad::TEST_MODE,
    " Testing mode: No deletions will be performed...\n",
    " Test mode: No updates will actually be performed...\n",
    " Test mode: no renaming will actually be performed...\n",
};

std::string without_dry_lines(std::string out) {
    for (const std::string &line : DRY_LINES)
        for (size_t at; (at = out.find(line)) != std::string::npos;) out.erase(at, line.size());
    return out;
}

// Every entry below dir with its mode, and for a file its inode, size,
// time and bytes: equal only when nothing was removed, moved or written.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> all;
    for (const std::string &rel : list_tree(dir)) {
        std::string path = dir + "/" + rel;
        struct stat st = {};
        lstat(path.c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            what += " #" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + " " + read_file(path);
        all[rel] = what;
    }
    return all;
}

// The tree below C:\T: \T\A\F.TXT and \T\B\F.TXT, one name in two places,
// and \T\A\A.BAK for the purge; then the case's own change of it.
struct Refusal {
    const char *name;
    std::vector<std::string> args;  // the real run's; the dry one adds -t
    std::vector<Step> steps;        // in an answer, {X} is the number of \T\X\F.TXT
    std::string refused;            // the error stream of both runs
    void (*make)(const std::string &t) = nullptr;
    const char *vanish = nullptr;  // removed below T at the step marked so
    bool closed = false;           // run as another user when root, for the bits to count
};

const std::vector<std::string> DUPS = {"r", "-p", "-l", "\\T"};
const std::vector<std::string> PURGE = {"p", "-p", "-l", "\\T"};

std::vector<Step> rename_to(const std::string &name) {
    return {{PROMPT, "r\n"}, {WHICH_RENAME, "{A}\n"}, {NEW_NAME, name + "\n"}};
}
const std::vector<Step> DELETE_A = {{PROMPT, "d\n"}, {WHICH_DELETE, "{A}\n", true}};
const std::vector<Step> UPDATE_B_FROM_A = {
    {PROMPT, "u\n"}, {WHICH_UPDATE, "{B}\n"}, {WHICH_SOURCE, "{A}\n"}};
const std::vector<Step> PURGE_YES = {{ASK, "y\n", true}};

void chmod_in(const std::string &t, const char *rel, mode_t mode) {
    ASSERT_EQ(chmod((t + "/" + rel).c_str(), mode), 0) << rel;
}

const Refusal REFUSALS[] = {
    {"RenameOntoAnExistingFile", DUPS, rename_to("\\T\\OLD.TXT"), "\\T\\OLD.TXT: File exists\n",
     [](const std::string &t) { write_file(t + "/OLD.TXT", "old\n"); }},
    {"RenameIntoAMissingDirectory", DUPS, rename_to("\\NOSUCH\\X.TXT"),
     "\\NOSUCH\\X.TXT: No such file or directory\n"},
    {"RenameToAnotherDrive", DUPS, rename_to("D:\\X.TXT"),
     "D:\\X.TXT: Invalid cross-device link\n"},
    {"RenameToNoDosName", DUPS, rename_to("\\T\\LONGER.NAME"),
     "\\T\\LONGER.NAME: Invalid argument\n"},
    {"RenameToADevice", DUPS, rename_to("\\T\\NUL.TXT"), "\\T\\NUL.TXT: Invalid argument\n"},
    {"RenameOutOfAClosedDirectory", DUPS, rename_to("\\T\\X.TXT"),
     "\\T\\X.TXT: Permission denied\n", [](const std::string &t) { chmod_in(t, "A", 0555); },
     nullptr, true},
    {"DeleteAReadOnlyCopy", DUPS, DELETE_A, "\\T\\A\\F.TXT: Permission denied\n",
     [](const std::string &t) { chmod_in(t, "A/F.TXT", 0444); }},
    {"DeleteAVanishedCopy", DUPS, DELETE_A, "\\T\\A\\F.TXT: No such file or directory\n", nullptr,
     "A/F.TXT"},
    {"DeleteInAClosedDirectory", DUPS, DELETE_A, "\\T\\A\\F.TXT: Permission denied\n",
     [](const std::string &t) { chmod_in(t, "A", 0555); }, nullptr, true},
    {"UpdateFromAnUnreadableSource", DUPS, UPDATE_B_FROM_A, "\\T\\A\\F.TXT: Permission denied\n",
     [](const std::string &t) { chmod_in(t, "A/F.TXT", 0200); }, nullptr, true},
    {"UpdateOntoAReadOnlyCopy", DUPS, UPDATE_B_FROM_A, "\\T\\B\\F.TXT: Permission denied\n",
     [](const std::string &t) { chmod_in(t, "B/F.TXT", 0444); }},
    {"UpdateInAClosedDirectory", DUPS, UPDATE_B_FROM_A, "\\T\\B\\F.TXT: Permission denied\n",
     [](const std::string &t) { chmod_in(t, "B", 0555); }, nullptr, true},
    {"PurgeAReadOnlyFile", PURGE, PURGE_YES, "\\T\\A\\A.BAK: Permission denied\n",
     [](const std::string &t) { chmod_in(t, "A/A.BAK", 0444); }},
    {"PurgeAVanishedFile", PURGE, PURGE_YES, "\\T\\A\\A.BAK: No such file or directory\n", nullptr,
     "A/A.BAK"},
    {"PurgeInAClosedDirectory", PURGE, PURGE_YES, "\\T\\A\\A.BAK: Permission denied\n",
     [](const std::string &t) { chmod_in(t, "A", 0555); }, nullptr, true},
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

struct DryRefusal : ::testing::TestWithParam<Refusal> {
    TempTree real, dry;
    std::vector<Ids> ids;  // the user a closed case runs as, when this is root
    RunOptions opts;

    void SetUp() override {
        const Refusal &c = GetParam();
        if (c.closed && geteuid() == 0) {
            if (!unused_ids(&ids, 1)) GTEST_SKIP() << "no unused id to run as";
            Ids who = ids[0];
            opts.before_exec = [who] {
                return setgroups(0, nullptr) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
                       setresuid(who.uid, who.uid, who.uid) != 0;
            };
        }
        for (TempTree *t : {&real, &dry}) make(*t, c);
    }
    void make(const TempTree &tree, const Refusal &c) {
        const std::string t = tree.at("C/T");
        write_file(t + "/A/F.TXT", "alpha\n");
        write_file(t + "/B/F.TXT", "bravo, longer\n");
        write_file(t + "/A/A.BAK", "backup\n");
        for (const char *f : {"A/F.TXT", "B/F.TXT", "A/A.BAK"}) set_mtime(t + "/" + f, T0);
        if (!ids.empty()) {
            std::string owner = std::to_string(ids[0].uid) + ":" + std::to_string(ids[0].gid);
            ASSERT_EQ(system(("chown -R " + owner + " '" + tree.root + "'").c_str()), 0);
        }
        if (c.make) c.make(t);
    }
    // The session with the case's answers, the copy removed where it says.
    RunResult run(const TempTree &tree, const std::vector<std::string> &args) {
        const Refusal &c = GetParam();
        PipeSession s;
        s.start(tree, args, opts);
        auto fill = [](std::string answer, const std::string &output) {
            for (size_t at; (at = answer.find('{')) != std::string::npos && at + 2 < answer.size();)
                answer.replace(
                    at, 3, number_shown(output, std::string("\\T\\") + answer[at + 1] + "\\F.TXT"));
            return answer;
        };
        std::string gone = c.vanish ? tree.at("C/T/") + c.vanish : "";
        bool asked = answer_steps(s, c.steps, fill,
                                  [&] { return gone.empty() || unlink(gone.c_str()) == 0; });
        RunResult r;
        r.status = asked ? s.wait_exit() : -1;
        r.out = s.output;
        r.err = s.errors;
        return r;
    }
    void TearDown() override {
        // closed directories open again, so that the trees can be removed
        for (TempTree *t : {&real, &dry})
            if (system(("chmod -R u+rwX '" + t->root + "'").c_str()) != 0) {}
    }
};

TEST_P(DryRefusal, ReportsTheRealRunsRefusalAndChangesNothing) {
    const Refusal &c = GetParam();
    std::vector<std::string> dry_args = c.args;
    dry_args.insert(dry_args.begin() + 1, "-t");
    // what each tree holds before its run, less the copy removed meanwhile
    std::map<std::string, std::string> want[2];
    for (int i : {0, 1}) {
        want[i] = snapshot((i ? dry : real).at("C/T"));
        if (c.vanish) want[i].erase(c.vanish);
    }

    RunResult r = run(real, c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    RunResult d = run(dry, dry_args);
    ASSERT_EQ(d.status, 0) << d.out << d.err;

    EXPECT_EQ(r.err, c.refused);
    EXPECT_EQ(d.err, r.err);
    EXPECT_NE(d.out, r.out);  // the dry run says it is one
    bad::expect_text(without_dry_lines(d.out), r.out);
    EXPECT_EQ(snapshot(real.at("C/T")), want[0]);
    EXPECT_EQ(snapshot(dry.at("C/T")), want[1]);
    for (TempTree *t : {&real, &dry}) EXPECT_EQ(read_file(t->at("C/UNTWINE0.LOG")), "");
}

INSTANTIATE_TEST_SUITE_P(Dry, DryRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<Refusal> &p) { return p.param.name; });

}  // namespace
