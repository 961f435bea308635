// test_mounts.cpp - file systems mounted in the tree: a proc or sysfs is a
// system entry, never walked or offered; a real one (tmpfs) is walked.
// Each run has a mount namespace of its own, so nothing shows outside it.
#include "harness.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace {

int mount_pseudo_and_real(const TempTree &tree) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    if (mount("proc", tree.at("C/T/PROC").c_str(), "proc", 0, nullptr) != 0) return 77;
    if (mount("sysfs", tree.at("C/T/SUB/SYS").c_str(), "sysfs", 0, nullptr) != 0) return 77;
    if (mount("untwine-test", tree.at("C/T/MEM").c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    // a file of the real one, and a look-alike of a name under /proc
    write_file(tree.at("C/T/MEM/IN.BAK"), "x");
    write_file(tree.at("C/T/SUB/STAT.BAK"), "y");
    return 0;
}

TEST(Mounts, PseudoFileSystemsAreNeverWalked) {
    TempTree tree;
    for (const char *d : {"C/T/PROC", "C/T/SUB/SYS", "C/T/MEM"}) make_dirs(tree.at(d));
    write_file(tree.at("C/T/A.BAK"), "a");
    RunResult r =
        run_untwine_after(tree, {"p", "-t", "-p", "-i*.?*", "\\T"}, "a\n", mount_pseudo_and_real);
    if (r.status == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("\\PROC"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\\SYS"), std::string::npos) << r.out;
    for (const char *seen :
         {"\\T\\MEM\\IN.BAK deleted.", "\\T\\SUB\\STAT.BAK deleted.", "\\T\\A.BAK deleted."})
        EXPECT_NE(r.out.find(seen), std::string::npos) << seen << "\n" << r.out;
    // \T, \T\MEM and \T\SUB: not the two below them
    EXPECT_NE(r.out.find(" 3 file(s) processed in 3 directories."), std::string::npos) << r.out;
}

}  // namespace
