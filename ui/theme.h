// The interface's Dear ImGui style at a scale and font size.
#pragma once

#include <imgui.h>

namespace kelvane::ui {

ImGuiStyle make_style(float scale, float font_px);

}  // namespace kelvane::ui
