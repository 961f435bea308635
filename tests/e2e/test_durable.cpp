// test_durable.cpp - what is reported done stays done: an update killed at
// any moment leaves the destination whole and no temporary copy for long,
// what a killed run left is removed by the next one (and only that), and
// a power cut right after a run keeps its update and its logged deletion.
#include "harness.h"
#include "other_users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const QUESTION = "(Default: [i]) ? ";
const char *const UPDATING = "Updating according to \\T\\A\\BIG.DAT.";
const std::string OLD = "old contents\n";

// The temporary copies in dir.
std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> left;
    for (const std::string &name : list_dir(dir))
        if (name.rfind(".untwine-copy-", 0) == 0) left.push_back(name);
    return left;
}

// Starts `r -p \T` with \T\B\BIG.DAT to be updated from \T\A\BIG.DAT and
// waits until the update is under way.
bool start_update(PipeSession &s, const TempTree &t) {
    s.start(t, {"r", "-p", "\\T"});
    if (!s.wait_for(QUESTION)) return false;
    s.send("u\n1\n2\n\n");
    return s.wait_for(UPDATING);
}

// kill -9 at many moments of a large update, spread over the time one
// takes from its first line to its end: each time the destination holds
// its old bytes or all of the new ones.  A kill in the instant between the
// whole copy's naming and its rename leaves it under its hidden name (no
// call replaces a file by an unnamed one); the next run removes it.
TEST(Durable, AnUpdateKilledAtAnyMomentLeavesTheDestinationWhole) {
    TempTree t;
    // 64 MiB; 8 where a sanitizer or a wrapper slows every run
    const bool slow = sanitized_build() || !wrapper_words().empty();
    std::string data(slow ? 8u << 20 : 64u << 20, 'n');
    data.back() = 'N';
    write_file(t.at("C/T/A/BIG.DAT"), data);
    const std::string dst = t.at("C/T/B/BIG.DAT");
    write_file(dst, OLD);

    // the time an update takes, from its line to the run's end
    PipeSession calib;
    ASSERT_TRUE(start_update(calib, t)) << calib.output;
    auto from = std::chrono::steady_clock::now();
    ASSERT_EQ(calib.wait_exit(), 0) << calib.errors;
    long long span_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - from)
                            .count();
    ASSERT_TRUE(read_file(dst) == data);

    // 200 moments here, 20 in the slow runs
    const int runs = slow ? 20 : 200;
    std::mt19937 pick(26);
    std::uniform_int_distribution<long long> moment(0, span_us + span_us / 5);
    int updated = 0, kept = 0, named_left = 0;
    for (int run = 0; run < runs; ++run) {
        write_file(dst, OLD);
        PipeSession s;
        ASSERT_TRUE(start_update(s, t)) << s.output << s.errors;
        long long at = moment(pick);
        usleep((useconds_t)at);
        kill(s.pid, SIGKILL);
        s.wait_exit();
        SCOPED_TRACE("killed " + std::to_string(at) + " us into the update");
        struct stat st;
        ASSERT_EQ(stat(dst.c_str(), &st), 0);
        std::string now = read_file(dst);
        ASSERT_TRUE(now == OLD || now == data) << now.size() << " bytes";
        (now == OLD ? kept : updated)++;
        for (const std::string &name : temporaries(t.at("C/T/B"))) {
            // only ever the whole copy, named an instant before its rename
            struct stat tmp;
            ASSERT_EQ(stat(t.at("C/T/B/" + name).c_str(), &tmp), 0);
            EXPECT_EQ(tmp.st_size, (off_t)data.size()) << name;
            ++named_left;
        }
    }
    printf("%d runs killed: %d before the update was done, %d after, %d left a named copy\n", runs,
           kept, updated, named_left);
    // and a run to its end: whatever was left is gone
    write_file(dst, OLD);
    PipeSession last;
    ASSERT_TRUE(start_update(last, t));
    EXPECT_EQ(last.wait_exit(), 0) << last.errors;
    EXPECT_TRUE(read_file(dst) == data);
    EXPECT_EQ(list_dir(t.at("C/T/B")), std::vector<std::string>{"BIG.DAT"});
}

// What a killed run left in a directory the run acts in goes, and only
// that: a temporary of the program's form, this user's own, one link,
// held by no other run.  Nothing goes in test mode, or in a directory the
// run does not act in.
TEST(Durable, ARunRemovesOnlyTheTemporariesADeadRunLeft) {
    TempTree t;
    write_file(t.at("C/T/A/F.TXT"), "new");
    write_file(t.at("C/T/B/F.TXT"), "old");
    write_file(t.at("C/T/B/OTHER"), "other");
    write_file(t.at("C/T/C/.untwine-copy-aaaaaa"), "elsewhere");
    const std::string b = t.at("C/T/B/");
    const std::vector<std::string> spared_names = {
        ".untwine-copy-0a1b2d",   // held by a run still writing it
        ".untwine-copy-0A1B2C",   // not the program's form: upper case
        ".untwine-copy-0a1b2",    // nor five digits
        ".untwine-copy-0a1b2cd",  // nor seven
        ".untwine-copy-0a1b2f",   // a link to another file
        ".untwine-copy-0a1b30",   // a second name of another file
    };
    auto make = [&] {
        write_file(b + ".untwine-copy-0a1b2c", "left by a dead run");
        write_file(b + ".untwine-copy-0a1b2d", "being written");
        write_file(b + ".untwine-copy-0A1B2C", "x");
        write_file(b + ".untwine-copy-0a1b2", "x");
        write_file(b + ".untwine-copy-0a1b2cd", "x");
        unlink((b + ".untwine-copy-0a1b2f").c_str());
        ASSERT_EQ(symlink("OTHER", (b + ".untwine-copy-0a1b2f").c_str()), 0);
        unlink((b + ".untwine-copy-0a1b30").c_str());
        ASSERT_EQ(link((b + "OTHER").c_str(), (b + ".untwine-copy-0a1b30").c_str()), 0);
    };
    make();
    std::vector<Ids> ids;
    bool other_user = geteuid() == 0 && unused_ids(&ids, 1);
    if (other_user) {
        write_file(b + ".untwine-copy-0a1b31", "another user's");
        ASSERT_EQ(chown((b + ".untwine-copy-0a1b31").c_str(), ids[0].uid, ids[0].gid), 0);
    }
    int held = open((b + ".untwine-copy-0a1b2d").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    std::vector<std::string> all = list_dir(t.at("C/T/B"));
    // test mode changes nothing, this included
    RunResult dry = run_untwine(t, {"r", "-p", "-t", "\\T"}, "u\n1\n2\n\n");
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(list_dir(t.at("C/T/B")), all);

    RunResult r = run_untwine(t, {"r", "-p", "\\T"}, "u\n1\n2\n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(b + "F.TXT"), "new");
    std::vector<std::string> want = spared_names;
    want.push_back("F.TXT");
    want.push_back("OTHER");
    if (other_user) want.push_back(".untwine-copy-0a1b31");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(t.at("C/T/B")), want);
    EXPECT_EQ(read_file(b + "OTHER"), "other");
    EXPECT_EQ(list_dir(t.at("C/T/C")), std::vector<std::string>{".untwine-copy-aaaaaa"});
    close(held);
}

// ---- a power cut ----------------------------------------------------------

// The ext4 shutdown that drops everything not yet in the journal on the
// disk, as a power cut does.
const unsigned long SHUTDOWN = _IOR('X', 125, unsigned int);
const unsigned int NOLOGFLUSH = 0x2;

// An ext4 image mounted with delayed allocation left to the writeback
// (noauto_da_alloc) and a commit each second, in a mount namespace of
// this test's own; unmounted at the end.
struct Ext4Image {
    std::string image, dir;
    bool mounted = false;
    std::string why;  // why it cannot be had here
    Ext4Image(const std::string &img, const std::string &at) : image(img), dir(at) {
        if (geteuid() != 0) {
            why = "not root";
            return;
        }
        if (system("command -v mkfs.ext4 >/dev/null 2>&1 || test -x /sbin/mkfs.ext4") != 0) {
            why = "no mkfs.ext4";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = "no mount namespace";
            return;
        }
        std::string cmd = "PATH=$PATH:/sbin:/usr/sbin; truncate -s 64M '" + image +
                          "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            why = "mkfs.ext4 failed";
            return;
        }
        make_dirs(dir);
        if (!mount_it()) why = "no loop device";
    }
    bool mount_it() {
        std::string cmd =
            "mount -o loop,noauto_da_alloc,commit=1 '" + image + "' '" + dir + "' >/dev/null 2>&1";
        mounted = system(cmd.c_str()) == 0;
        return mounted;
    }
    // The power cut: what is not in the journal on the disk is lost.
    bool cut() {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        unsigned int flags = NOLOGFLUSH;
        bool ok = fd >= 0 && ioctl(fd, SHUTDOWN, &flags) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    bool unmount() {
        if (mounted && umount(dir.c_str()) == 0) mounted = false;
        return !mounted;
    }
    ~Ext4Image() { unmount(); }
};

// A power cut right after the run ends: the update it reported is on the
// disk with all its bytes, and so are its deletion and the log's line of
// it.  Without syncs, the image holds an empty copy, or the old one, and
// an empty log.
TEST(Durable, APowerCutAfterTheRunKeepsWhatItReportedDone) {
    TempTree t;
    Ext4Image img(t.at("ext4.img"), t.at("C/T"));
    if (!img.why.empty()) GTEST_SKIP() << "no ext4 image to cut the power of: " << img.why;
    std::string data(1u << 20, 'd');
    data.back() = 'D';
    write_file(t.at("C/T/A/BIG.DAT"), data);
    write_file(t.at("C/T/B/BIG.DAT"), OLD);
    write_file(t.at("C/T/C/X.TXT"), "x\n");
    write_file(t.at("C/T/D/X.TXT"), "y\n");
    sync();
    // [1] B from [2] A; then [1] \T\D\X.TXT deleted, and logged
    RunResult r = run_untwine(t, {"r", "-p", "-l"}, "u\n1\n2\n\nd\n1\n\n\n", "C/T");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("\\T\\D\\X.TXT deleted."), std::string::npos) << r.out;
    ASSERT_TRUE(img.cut());
    ASSERT_TRUE(img.unmount());
    ASSERT_TRUE(img.mount_it());
    EXPECT_TRUE(read_file(t.at("C/T/B/BIG.DAT")) == data)
        << read_file(t.at("C/T/B/BIG.DAT")).size() << " bytes";
    EXPECT_FALSE(exists(t.at("C/T/D/X.TXT")));
    std::string log = read_file(t.at("C/T/UNTWINE0.LOG"));
    EXPECT_EQ(log.rfind("\\T\\D\\X.TXT deleted: ", 0), 0u) << log;
    EXPECT_EQ(temporaries(t.at("C/T/B")), std::vector<std::string>{});
}

}  // namespace
