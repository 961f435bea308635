// case_name.h - the test name of one case of a table run as TEST_P.
#ifndef UNTWINE_TEST_CASE_NAME_H
#define UNTWINE_TEST_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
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

// A test name that spells out a short text of any bytes, so that names and
// templates tell their case: letters and digits stay, every other byte is
// a word ("A?C.*" gives A_Query_C_Dot_Star, "" Empty).
inline std::string spelt_name(const std::string &text) {
    static const struct {
        char c;
        const char *word;
    } words[] = {
        {'.', "Dot"},    {' ', "Blank"},    {'*', "Star"},     {'?', "Query"},  {'\\', "Backslash"},
        {'/', "Slash"},  {':', "Colon"},    {'$', "Dollar"},   {'~', "Tilde"},  {'-', "Dash"},
        {'_', "Under"},  {'{', "Lbrace"},   {'}', "Rbrace"},   {'\'', "Quote"}, {'`', "Backquote"},
        {'^', "Caret"},  {'@', "At"},       {'!', "Bang"},     {'#', "Hash"},   {'%', "Percent"},
        {'(', "Lparen"}, {')', "Rparen"},   {'+', "Plus"},     {',', "Comma"},  {';', "Semicolon"},
        {'=', "Equals"}, {'[', "Lbracket"}, {']', "Rbracket"},
    };
    if (text.empty()) return "Empty";
    std::string name;
    bool word_last = false;
    for (char c : text) {
        if (isalnum((unsigned char)c)) {
            if (word_last) name += '_';
            name += c;
            word_last = false;
            continue;
        }
        std::string word;
        for (const auto &w : words)
            if (w.c == c) word = w.word;
        if (word.empty()) {
            char hex[8];
            snprintf(hex, sizeof hex, "X%02X", (unsigned char)c);
            word = hex;
        }
        if (!name.empty()) name += '_';
        name += word;
        word_last = true;
    }
    return name;
}

#endif
