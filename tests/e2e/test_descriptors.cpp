// test_descriptors.cpp - a run under a small limit of open files does what
// a run without one does: the descriptors the program keeps are bounded.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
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

// The job in a child process whose limit of open files (soft and hard) is
// `limit`; its result through a file, as the child cannot share memory.
RunResult run_limited(const TempTree &tree, const Job &job, rlim_t limit) {
    std::string out_file = tree.at("result");
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
        RunResult r = run_untwine(tree, job.args, job.input);
        FILE *f = fopen(out_file.c_str(), "w");
        if (!f) _exit(3);
        fprintf(f, "%d\n%s", r.status, r.out.c_str());
        fclose(f);
        _exit(0);
    }
    RunResult r;
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return r;
    std::string text = read_file(out_file);
    unlink(out_file.c_str());
    size_t nl = text.find('\n');
    r.status = std::stoi(text.substr(0, nl));
    r.out = text.substr(nl + 1);
    return r;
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
        RunResult got = run_limited(limited, j, 64);
        EXPECT_EQ(got.status, want.status) << job.name;
        EXPECT_EQ(got.out, want.out) << job.name;
        EXPECT_EQ(list_tree(limited.c), list_tree(plain.c)) << job.name;
        EXPECT_NE(want.out.find(" deleted."), std::string::npos) << job.name;
    }
}

}  // namespace
