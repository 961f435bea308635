// group_fixture.h - drives, a hand-made directory table, scripted console
// input and captured output for the tests of the group dialogue and the
// instance actions.
#ifndef UNTWINE_TEST_GROUP_FIXTURE_H
#define UNTWINE_TEST_GROUP_FIXTURE_H

#include "harness.h"
#include "start_fixture.h"

#include "dups/dups.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// Standard output and the error stream sent to files while it lives.
struct Capture {
    int saved_out = -1, saved_err = -1;
    FILE *out_f = nullptr, *err_f = nullptr;
    std::string out, err;
    Capture() {
        fflush(stdout);
        fflush(stderr);
        out_f = tmpfile();
        err_f = tmpfile();
        saved_out = dup(1);
        saved_err = dup(2);
        dup2(fileno(out_f), 1);
        dup2(fileno(err_f), 2);
    }
    static std::string slurp(FILE *f) {
        std::string s;
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    void stop() {
        if (saved_out < 0) return;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
        saved_out = saved_err = -1;
        out = slurp(out_f);
        err = slurp(err_f);
    }
    ~Capture() { stop(); }
};

inline size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The start directory is C:\WORK, where the sorted file is read from.
struct GroupFixture : StartInWork {
    std::vector<std::string> dir_text;
    std::vector<char *> table;
    char **saved_table = nullptr;
    int32_t saved_count = 0;
    struct dup_group grp {};

    void SetUp() override {
        StartInWork::SetUp();
        if (HasFatalFailure()) return;
        saved_table = dir_table;
        saved_count = dir_count;
    }
    void TearDown() override {
        dir_table = saved_table;
        dir_count = saved_count;
        con_test_input(nullptr);
        work_files[WORK_SORTED].stream = nullptr;
        remove_work_files();  // and the run's record of them
        work_files_in(nullptr);
        free_group(&grp);
    }
    // The directory table of a scan; an entry "<null>" stays empty.
    void set_dirs(const std::vector<std::string> &dirs) {
        dir_text = dirs;
        table.clear();
        for (auto &s : dir_text) table.push_back(s == "<null>" ? nullptr : s.data());
        dir_table = table.data();
        dir_count = (int32_t)table.size();
        hold_dirs();
    }
    // The table's directories held by the platform as a scan holds them,
    // those that exist.
    void hold_dirs() {
        std::string cwd;
        ASSERT_EQ(dos_get_cwd_string(&cwd), 0);
        for (int32_t i = 0; i < dir_count; i++)
            if (dir_table[i] != nullptr && dos_chdir(dir_table[i]) == 0) dos_dir_listed(i);
        ASSERT_EQ(dos_chdir(cwd.c_str()), 0);
    }
    // The current group, as read_groups would leave it and the dialogue
    // list it: the table's directories held by the platform as a scan
    // holds them (those that exist), and each copy as it is now.
    void set_group(const char *name, const std::vector<int32_t> &dirs) {
        snprintf(grp.name, sizeof grp.name, "%s", name);
        hold_dirs();
        grp.count = 0;
        for (int32_t d : dirs) ASSERT_EQ(add_copy(&grp, d), 0);
        relist();
    }
    // What the dialogue's listing takes from each copy (it reads nothing
    // that it prints here).
    void relist() {
        for (int32_t k = 1; k <= grp.count; k++) {
            std::string path;
            struct dos_stat st;
            grp.shown[k - 1] = dos_file_id();
            if (instance_path(&grp, k, &path) == 0)
                dos_stat_listed(grp.dir[k - 1], path.c_str(), &st, &grp.shown[k - 1]);
        }
    }
    std::vector<int32_t> group() const {
        return std::vector<int32_t>(grp.dir, grp.dir + grp.count);
    }
    // A sorted file in the start directory, encoded by hand.
    void write_sorted(const std::vector<std::pair<std::string, int>> &recs) {
        std::string bytes;
        for (auto &r : recs) {
            char rec[NAME_RECORD_SIZE] = {};
            memcpy(rec, r.first.data(), std::min<size_t>(r.first.size(), 12));
            rec[13] = (char)(r.second & 0xff);
            rec[14] = (char)((r.second >> 8) & 0xff);
            bytes.append(rec, sizeof rec);
        }
        write_work_file(WORK_SORTED, bytes);
        hold_dirs();
    }
    // A work file written as the run writes it, so that it is the run's
    // own (a file merely put there is not read back).
    void write_work_file(int k, const std::string &bytes) {
        dos_file *f = open_work_file(k, "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) {
            ASSERT_EQ(dos_write(bytes.data(), bytes.size(), 1, f), 1u);
        }
        ASSERT_EQ(dos_close(f), 0);
        work_files[k].stream = nullptr;
    }
};

#endif
