// A screen's layout read from what the widget kit showed in its last
// frame: the texts that cover one another, and whether a text shows whole.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit.h"

namespace ui_test {

// "a / b" for each two texts drawn over each other: more than a pixel
// across and more than a third of the lower one's line down, which the
// boxes of a small label and the text set close under it do not reach.
inline std::vector<std::string> overlapping_texts(const kelvane::ui::ShownFrame& frame) {
    std::vector<std::string> found;
    const auto& texts = frame.texts;
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = i + 1; j < texts.size(); ++j) {
            const kelvane::ui::ShownBox& a = texts[i].box;
            const kelvane::ui::ShownBox& b = texts[j].box;
            const float across = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
            const float down = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
            const float line = std::min(a.y1 - a.y0, b.y1 - b.y0);
            if (across > 1 && down > line / 3) {
                found.push_back(texts[i].text + " / " + texts[j].text);
            }
        }
    }
    return found;
}

// The first text that begins with `start`, or null.
inline const kelvane::ui::Shown* shown_text(const kelvane::ui::ShownFrame& frame, std::string_view start) {
    for (const kelvane::ui::Shown& text : frame.texts) {
        if (std::string_view(text.text).substr(0, start.size()) == start) {
            return &text;
        }
    }
    return nullptr;
}

inline bool shows_whole(const kelvane::ui::ShownFrame& frame, std::string_view start) {
    const kelvane::ui::Shown* text = shown_text(frame, start);
    return text != nullptr && text->whole;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

}  // namespace ui_test
