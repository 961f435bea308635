// case_name.h - the test name of one case of a table run as TEST_P.
#ifndef UNTWINE_TEST_CASE_NAME_H
#define UNTWINE_TEST_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// For INSTANTIATE_TEST_SUITE_P: a case is named by its `name` member, so a
// failure says which case failed and every later case still runs.
struct CaseName {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T> &p) const {
        return p.param.name;
    }
};

// A test name made of a text that describes a case, as a test name may
// hold only letters, digits and '_': each word capitalised, the rest
// dropped ("another owner's file" gives AnotherOwnersFile, "Ctrl-C" CtrlC).
inline std::string test_name_of(const std::string &text) {
    std::string name;
    bool word_start = true;
    for (char c : text) {
        if (isalnum((unsigned char)c)) {
            name += word_start ? (char)toupper((unsigned char)c) : c;
            word_start = false;
        } else if (c != '\'') {
            word_start = true;
        }
    }
    return name;
}

#endif
