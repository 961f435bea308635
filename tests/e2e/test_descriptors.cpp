// test_descriptors.cpp - a run under a small limit of open files does what
// a run without one does: the descriptors the program keeps are bounded.
// So does a run where helper threads cannot be had.
#include "case_name.h"
#include "harness.h"
#include "other_users.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// 90 directories (more than a limit of 64 leaves descriptors for), each
// with a file of its own and one of ten names, so every group's nine copies
// lie in directories far apart.
void make_wide_tree(const TempTree &tree) {
    for (int d = 0; d < 90; d++) {
        char dir[32];
        snprintf(dir, sizeof dir, "C/T/D%03d/E%d", d, d % 7);
        std::string base = tree.at(dir);
        write_file(base + "/G" + std::to_string(d % 10) + ".TXT", std::to_string(d));
        write_file(base + "/OWN" + std::to_string(d) + ".TXT", "x");
        if (d % 3 == 0) write_file(base + "/OLD.BAK", "bak");
        // the listing shows times: the same in both trees
        for (const std::string &f : list_dir(base)) set_mtime(base + "/" + f, 778773789);
    }
}

struct Job {
    const char *name;
    std::vector<std::string> args;
    std::string input;
};

// A limit of open files of 64, soft and hard, for the run.
int limit_files(const TempTree &) {
    struct rlimit rl = {64, 64};
    return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? 0 : 77;
}

void PrintTo(const Job &j, std::ostream *os) { *os << j.name; }

std::vector<Job> jobs() {
    return {
        {"every group listed and deleted", {"r", "-p", "\\T"}, std::string(120, 'd') + "\n"},
        {"purge of all", {"p", "-p", "\\T"}, "a\n"},
    };
}

struct UnderALimitOf64OpenFiles : ::testing::TestWithParam<Job> {};

TEST_P(UnderALimitOf64OpenFiles, ARunDoesWhatAnyRunDoes) {
    const Job &job = GetParam();
    TempTree plain, limited;
    make_wide_tree(plain);
    make_wide_tree(limited);
    // every group: d, then copy 1, so each deletion reads and acts on
    // a copy in another directory
    Job j = job;
    if (j.args[0] == "r") {
        j.input.clear();
        for (int g = 0; g < 11; g++) j.input += "d\n1\n\n";
    }
    RunResult want = run_untwine(plain, j.args, j.input);
    RunResult got = run_untwine_after(limited, j.args, j.input, limit_files);
    EXPECT_EQ(got.status, want.status) << job.name;
    EXPECT_EQ(got.out, want.out) << job.name;
    EXPECT_EQ(list_tree(limited.c), list_tree(plain.c)) << job.name;
    EXPECT_NE(want.out.find(" deleted."), std::string::npos) << job.name;
}

INSTANTIATE_TEST_SUITE_P(Descriptors, UnderALimitOf64OpenFiles, ::testing::ValuesIn(jobs()),
                         [](const ::testing::TestParamInfo<Job> &p) {
                             return test_name_of(p.param.name);
                         });

// A chain of `levels` directories named `name` below dir, made and taken
// down through descriptors (its paths pass what one system call takes),
// holding none open between: the run's limit counts them all.
struct DeepChain {
    std::string dir, name;
    int levels = 0;
    DeepChain(const std::string &d, const std::string &n, int count) : dir(d), name(n) {
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (; levels < count && fd >= 0; levels++) {
            int next = mkdirat(fd, name.c_str(), 0755) == 0
                           ? openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : -1;
            close(fd);
            fd = next;
        }
        if (fd >= 0) close(fd);
    }
    // The deepest directory, opened (or -1).
    int bottom() const {
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && fd >= 0; i++) {
            int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        return fd;
    }
    bool put(const char *file, const std::string &content) const {
        int b = bottom();
        int f = b < 0 ? -1 : openat(b, file, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        bool ok = f >= 0 && write(f, content.data(), content.size()) == (ssize_t)content.size();
        if (f >= 0) close(f);
        if (b >= 0) close(b);
        return ok;
    }
    bool has(const char *file) const {
        int b = bottom();
        bool r = b >= 0 && faccessat(b, file, F_OK, 0) == 0;
        if (b >= 0) close(b);
        return r;
    }
    // Everything below fd's child `name`, depth first.
    static void remove_below(int fd, const std::string &name) {
        int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child < 0) return;
        remove_below(child, name);
        unlinkat(child, "SAME.TXT", 0);
        close(child);
        unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    ~DeepChain() {
        int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        remove_below(fd, name);
        close(fd);
    }
};

// A tree 1 000 levels deep, its host path past PATH_MAX, under the same
// limit of 64 open files: walked to the bottom, the deepest copy listed
// first and deleted.
TEST(Descriptors, ATreeAThousandLevelsDeepUnderTheLimit) {
    TempTree tree;
    write_file(tree.at("C/T/SAME.TXT"), "top");
    DeepChain chain(tree.at("C/T"), "DEEP", 1000);
    ASSERT_EQ(chain.levels, 1000);
    ASSERT_TRUE(chain.put("SAME.TXT", "bottom"));
    std::string deep = "\\T";
    for (int i = 0; i < 1000; i++) deep += "\\DEEP";
    RunResult r = run_untwine_after(tree, {"r", "-p", "\\T"}, "d\n1\n\n", limit_files);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" [1] " + deep + "\\SAME.TXT\n      6 bytes."), std::string::npos);
    EXPECT_NE(r.out.find(" " + deep + "\\SAME.TXT deleted."), std::string::npos);
    EXPECT_FALSE(chain.has("SAME.TXT"));
    EXPECT_EQ(read_file(tree.at("C/T/SAME.TXT")), "top");
}

// The kernel grows a process's table of descriptors by doubling it, and
// with several threads each growth stalls every open for milliseconds: with
// helper threads the table is grown once, before they start, to what the
// program may hold; with one thread it grows only as descriptors are used.
// The table's size is read while the program waits at its question.
TEST(Descriptors, TheTableIsGrownBeforeTheHelpersStart) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const long long most =
        rl.rlim_cur == RLIM_INFINITY ? 32768 : std::min<long long>(rl.rlim_cur, 32768);
    if (most <= 256) GTEST_SKIP() << "a limit of open files too small to tell";
    TempTree tree;
    write_file(tree.at("C/T/A/X.BAK"), "1");
    for (const char *threads : {"1", "4"}) {
        bad::Session s;
        bad::SessionOptions o;
        o.env = {{"UNTWINE_THREADS", threads}};
        ASSERT_TRUE(s.start(tree, {"p", "-p", "\\T"}, o));
        ASSERT_TRUE(s.wait_for(bad::ASK)) << s.output;
        std::string status = read_file("/proc/" + std::to_string(s.pid) + "/status");
        size_t at = status.find("\nFDSize:");
        ASSERT_NE(at, std::string::npos);
        long long size = atoll(status.c_str() + at + 8);
        s.send("n\n");
        EXPECT_EQ(s.finish(), 0) << threads;
        if (threads[0] == '4') {
            EXPECT_GE(size, most);
        } else if (wrapper_words().empty()) {  // a wrapper keeps descriptors of its own up high
            EXPECT_LT(size, most);
        }
    }
}

// Limits under which a helper thread cannot start: an address space too
// small for the stacks of three more threads, or a user allowed no
// process beyond the one running.  Each run asks for four threads, goes
// on with the threads it has and does what a run without the limit does,
// with no word of it and nothing left behind.
TEST(Descriptors, ARunWhoseHelperThreadsCannotStartDoesWhatAnyRunDoes) {
    std::vector<Ids> ids;
    for (const char *limit : {"address space", "processes"}) {
        SCOPED_TRACE(limit);
        bool space = limit[0] == 'a';
        if (space && (sanitized_build() || !wrapper_words().empty())) {
            printf("skipped: the limit of address space under a sanitizer or wrapper\n");
            continue;
        }
        // an id of its own, far from the ones other tests run as meanwhile:
        // their processes would count against this one's limit
        if (!space && (geteuid() != 0 || !unused_ids(&ids, 8))) {
            printf("skipped: no other user to limit (not root)\n");
            continue;
        }
        // a sanitizer's leak check needs a thread at the exit, and a
        // wrapper's processes count against the limit too
        if (!space && (sanitized_build() || !wrapper_words().empty())) {
            printf("skipped: the limit of processes under a sanitizer or wrapper\n");
            continue;
        }
        TempTree plain, limited;
        make_wide_tree(plain);
        make_wide_tree(limited);
        std::string input;
        for (int g = 0; g < 11; g++) input += "d\n1\n\n";
        RunOptions o;
        o.input = input;
        o.env = {{"UNTWINE_THREADS", "4"}};
        RunResult want = run_untwine(plain, {"r", "-p", "\\T"}, o);
        if (space) {
            o.before_exec = [] {
                struct rlimit rl = {16u << 20, 16u << 20};
                return setrlimit(RLIMIT_AS, &rl);
            };
        } else {
            Ids who = ids.back();
            std::string root = limited.root;
            ASSERT_EQ(system(("chown -R " + std::to_string(who.uid) + ":" +
                              std::to_string(who.gid) + " '" + root + "'")
                                 .c_str()),
                      0);
            o.before_exec = [who] {
                struct rlimit rl = {1, 1};
                return setgroups(0, nullptr) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
                       setrlimit(RLIMIT_NPROC, &rl) != 0 ||
                       setresuid(who.uid, who.uid, who.uid) != 0;
            };
        }
        RunResult got = run_untwine(limited, {"r", "-p", "\\T"}, o);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(list_tree(limited.c), list_tree(plain.c));
        EXPECT_NE(want.out.find(" deleted."), std::string::npos);
    }
}

}  // namespace
