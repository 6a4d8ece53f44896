#include <gtest/gtest.h>

#include "system/font_files.h"

namespace {

TEST(FontValue, ParsesPathAndFace) {
    struct Case {
        const char* value;
        const char* path;
        int32_t face;
    };
    const Case cases[] = {
        {"a.ttc#2", "a.ttc", 2}, {"a#b.ttf", "a#b.ttf", 0}, {"a.ttc#", "a.ttc#", 0}, {"#3", "", 3},
        {"plain.ttf", "plain.ttf", 0}, {"x#1#12", "x#1", 12},
    };
    for (const Case& c : cases) {
        std::string path;
        int32_t face = -1;
        kelvane::fonts::parse_value(c.value, path, face);
        EXPECT_EQ(path, c.path) << c.value;
        EXPECT_EQ(face, c.face) << c.value;
    }
}

}  // namespace
