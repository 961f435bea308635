// test_descriptors.cpp - a run under a small limit of open files does what
// a run without one does: the descriptors the program keeps are bounded.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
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

TEST(Descriptors, ARunUnderALimitOf64OpenFilesDoesWhatAnyRunDoes) {
    const Job jobs[] = {
        {"every group listed and deleted", {"r", "-p", "\\T"}, std::string(120, 'd') + "\n"},
        {"purge of all", {"p", "-p", "\\T"}, "a\n"},
    };
    for (const Job &job : jobs) {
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
}

}  // namespace
