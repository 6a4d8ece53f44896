#include "ui/script.h"

#include <gtest/gtest.h>

namespace ui_test {
namespace {

using kelvane::ui::script::split_text;

TEST(ScriptText, SplitsOnCodePointsWithinTheEventsSize) {
    const std::string ascii(40, 'a');
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 20; ++i) s += "\xC3\xA9";  // U+00E9
        return s;
    }();
    const std::string kana = [] {
        std::string s;
        for (int i = 0; i < 11; ++i) s += "\xE3\x81\x82";  // U+3042
        return s;
    }();
    struct Case {
        std::string text;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {"", {}},
        {"abc", {3}},
        {std::string(31, 'x'), {31}},
        {ascii, {31, 9}},
        {accented, {30, 10}},
        {kana, {30, 3}},
        {"a\xF0\x9F\x98\x80" + std::string(25, 'b') + "\xF0\x9F\x98\x80", {30, 4}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> pieces = split_text(c.text);
        std::vector<size_t> sizes;
        std::string joined;
        for (const std::string& piece : pieces) {
            sizes.push_back(piece.size());
            joined += piece;
        }
        EXPECT_EQ(sizes, c.sizes) << c.text;
        EXPECT_EQ(joined, c.text);
    }
}

}  // namespace
}  // namespace ui_test
