// test_keys.cpp - one-key questions given keys that send two codes (0,
// then a scan code), from a script where a NUL byte is the first code.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string ASK = " Delete file? (Yes/No/All/Dir/Quit) [y/n/a/d/q] : ";

}  // namespace

// The scan code belongs to its key: PgDn (81, 'Q') and F10 (68, 'D') are
// neither quit nor "delete the directory", and Enter after them does
// nothing until a key of the set is typed.
TEST(Keys, TheScanCodeOfACursorKeyIsNoChoice) {
    TempTree tree;
    write_file(tree.at("C/WORK/A.BAK"), "x");
    write_file(tree.at("C/WORK/B.BAK"), "y");
    std::string pgdn("\0Q", 2), f10("\0D", 2);
    RunResult r = run_untwine(tree, {"p", "-p"}, pgdn + "\n" + f10 + "\nn\n" + "y\n", "C/WORK");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n \\WORK\\A.BAK\n" + ASK + "n\b\n \\WORK\\A.BAK not deleted.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n \\WORK\\B.BAK\n" + ASK + "y\b\n"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(tree.at("C/WORK/A.BAK")));
    EXPECT_FALSE(exists(tree.at("C/WORK/B.BAK")));
}
