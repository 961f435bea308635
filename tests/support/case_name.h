// case_name.h - the test name of one case of a table run as TEST_P.
#ifndef UNTWINE_TEST_CASE_NAME_H
#define UNTWINE_TEST_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

// For INSTANTIATE_TEST_SUITE_P: a case is named by its `name` member, so a
// failure says which case failed and every later case still runs.
struct CaseName {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T> &p) const {
        return p.param.name;
    }
};

#endif
