// fuzz_answers.cpp - the readers of typed answers and the splitting of
// list answers, on any text.  The input is split at ',' as a list answer,
// and then read as console input: a key, a number and a word in turn, the
// word into buffers of the sizes the program uses.  What must hold: an
// item is never longer than ITEM_MAX and never cut (a long one comes back
// empty and flagged); the items put back together give the list; a word
// fits its buffer, holds no white space and its length is returned, or
// -1 with the buffer empty; the reading ends.
#include "fuzz_support.h"

#include "dups/dups.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cstring>
#include <memory>

enum { ANSWER_INPUT_MAX = 4096 };

// The buffer sizes of the program's answers, and the smallest ones.
static const size_t WORD_SIZES[] = {LIST_ANSWER_MAX + 1, NEW_NAME_MAX + 1, 1, 2, 13};

static void split_list(const std::string &text) {
    // exactly ITEM_MAX + 1 bytes on the heap, so a byte too many is seen
    std::unique_ptr<char[]> item(new char[ITEM_MAX + 1]);
    std::string joined;
    bool any_long = false;
    const char *rest = text.c_str();
    size_t items = 0;
    while (rest != nullptr) {
        int too_long = -1;
        const char *next = next_list_item(rest, item.get(), ',', &too_long);
        FUZZ_EXPECT(too_long == 0 || too_long == 1);
        size_t len = strlen(item.get());
        FUZZ_EXPECT(len <= ITEM_MAX);
        FUZZ_EXPECT(strchr(item.get(), ',') == nullptr);
        if (too_long) {
            FUZZ_EXPECT(len == 0);
            any_long = true;
        } else {
            FUZZ_EXPECT(strncmp(item.get(), rest, len) == 0);
        }
        if (items++ > 0) joined += ',';
        joined += item.get();
        FUZZ_EXPECT(next == nullptr || (next > rest && next[-1] == ','));
        rest = next;
        FUZZ_EXPECT(items <= text.size() + 1);
    }
    if (!any_long) FUZZ_EXPECT(joined == text);
    // without a too_long flag a long item is still refused, not cut
    (void)next_list_item(text.c_str(), item.get(), ',', nullptr);
    FUZZ_EXPECT(strlen(item.get()) <= ITEM_MAX);
}

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static void read_answers(const std::string &text) {
    con_test_input(text.c_str());
    size_t steps = 0, words = 0;
    for (;;) {
        FUZZ_EXPECT(++steps <= 3 * (text.size() + 2));
        (void)con_getkey();
        (void)con_read_number();
        size_t size = WORD_SIZES[words++ % (sizeof WORD_SIZES / sizeof WORD_SIZES[0])];
        std::unique_ptr<char[]> buf(new char[size]);
        int n = con_read_word(buf.get(), size);
        if (n < 0) {
            FUZZ_EXPECT(n == -1 && buf[0] == '\0');
            continue;
        }
        FUZZ_EXPECT((size_t)n == strlen(buf.get()) && (size_t)n < size);
        for (int i = 0; i < n; ++i) FUZZ_EXPECT(!is_space(buf[i]));
        if (n == 0) break;  // only the end of input gives no word
    }
    // at the end every reader gives its end value
    FUZZ_EXPECT(con_getkey() == CON_EOF);
    FUZZ_EXPECT(con_read_number() == 0);
    char last[4];
    FUZZ_EXPECT(con_read_word(last, sizeof last) == 0 && last[0] == '\0');
    con_test_input("");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text = fuzz_text(data, size, ANSWER_INPUT_MAX);
    split_list(text);
    read_answers(text);
    return 0;
}
