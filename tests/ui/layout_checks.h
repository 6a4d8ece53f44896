// A screen's layout read from what the widget kit showed in its last
// frame: the texts that cover one another, and whether a text shows whole.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

// How many of `texts` are drawn whole below the text `above` (a list's
// rows by their names, under the browser's path); -1 without `above`.
inline int whole_below(const kelvane::ui::ShownFrame& frame, std::string_view above,
                       const std::vector<std::string>& texts) {
    const kelvane::ui::Shown* top = nullptr;
    for (const kelvane::ui::Shown& shown : frame.texts) {
        if (shown.text == above) {
            top = &shown;
        }
    }
    if (top == nullptr) {
        return -1;
    }
    int count = 0;
    for (const kelvane::ui::Shown& shown : frame.texts) {
        if (shown.whole && shown.box.y0 >= top->box.y1 &&
            std::find(texts.begin(), texts.end(), shown.text) != texts.end()) {
            ++count;
        }
    }
    return count;
}

// "" when the path shows whole in a text drawn whole, or in a text drawn
// whole that is the path cut in its middle: a head of it, an ellipsis and
// a tail of it; else what showed of it.
inline std::string path_shown(const kelvane::ui::ShownFrame& frame, const std::string& path) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string head = path.substr(0, std::min<size_t>(path.size(), 4));
    std::string seen;
    for (const kelvane::ui::Shown& shown : frame.texts) {
        const std::string& text = shown.text;
        const size_t at = text.find(head);
        if (at == std::string::npos) {
            continue;
        }
        seen += "[" + text + (shown.whole ? "]" : "] (cut)");
        if (!shown.whole) {
            continue;
        }
        if (text.find(path) != std::string::npos) {
            return "";
        }
        const size_t cut = text.find(ellipsis, at);
        if (cut == std::string::npos) {
            continue;
        }
        const std::string before = text.substr(at, cut - at);
        const std::string after = text.substr(cut + ellipsis.size());
        if (path.compare(0, before.size(), before) == 0 && after.size() < path.size() &&
            path.compare(path.size() - after.size(), after.size(), after) == 0) {
            return "";
        }
    }
    return seen.empty() ? "not shown" : seen;
}

// Where a test's window captures go: VESK_SCREENSHOT_DIR when it is set,
// for a look at them, else `otherwise`.
inline std::filesystem::path shots_folder(const std::filesystem::path& otherwise) {
    const char* folder = std::getenv("VESK_SCREENSHOT_DIR");
    return folder != nullptr && *folder != '\0' ? std::filesystem::path(folder) : otherwise;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

}  // namespace ui_test
