// test_status.cpp - what the status line shows of a path on a screen of a
// given width: the path in full off a terminal and while it fits, else its
// end after "...".
#include "dups/dups.h"

#include <gtest/gtest.h>

#include <string>

TEST(StatusShown, FitsTheScreenKeepingTheEnd) {
    const std::string p65 = "\\" + std::string(64, 'A');
    const std::string p66 = "\\" + std::string(56, 'A') + "\\ABCDEFGH";  // 66
    const std::string p1000 = "\\" + std::string(990, 'B') + "\\DEEP\\DIR";
    struct Case {
        std::string path;
        int width;
        std::string want;
    } cases[] = {
        {"\\", 0, "\\"},
        {p1000, 0, p1000},                          // no terminal: in full
        {"\\T\\DEEP\\DIR", 80, "\\T\\DEEP\\DIR"},
        {p65, 80, p65},                             // 15 + 65: just fits
        {p66, 80, "...\\ABCDEFGH"},                  // from the backslash in the room
        {p1000, 80, "...\\DEEP\\DIR"},
        {"\\ABCDEFGH\\DEEP\\DIR", 30, "...\\DEEP\\DIR"},  // room 15, tail "FGH\DEEP\DIR"
        {"\\A\\ABCDEFGH.TXT", 25, "...FGH.TXT"},   // no backslash in the room
        {"\\ABCDEFGH", 19, "...H"},                  // room 4: "..." and one
        {"\\ABCDEFGH", 10, "...H"},                  // narrower than the text before
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 20) + " at " + std::to_string(c.width));
        std::string out = "left from before";
        status_shown(c.path.c_str(), c.width, &out);
        EXPECT_EQ(out, c.want);
    }
}
