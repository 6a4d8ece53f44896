// A screen's layout read from what the widget kit showed in its last
// frame: the texts that cover one another, and whether a text shows whole.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit.h"

namespace ui_test {

// "a / b" for each two texts drawn over each other: their boxes less the
// room a line keeps above its capitals and below its descenders, which the
// box of a small label set close over a text may share with it, cross by
// more than a pixel both ways.
inline std::vector<std::string> overlapping_texts(const kelvane::ui::ShownFrame& frame) {
    std::vector<std::string> found;
    const auto& texts = frame.texts;
    const auto ink = [](const kelvane::ui::Shown& text) {
        kelvane::ui::ShownBox box = text.box;
        box.y0 += 0.2f * text.size;
        box.y1 -= 0.2f * text.size;
        return box;
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = i + 1; j < texts.size(); ++j) {
            const kelvane::ui::ShownBox a = ink(texts[i]);
            const kelvane::ui::ShownBox b = ink(texts[j]);
            const float across = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
            const float down = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
            if (across > 1 && down > 1) {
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
