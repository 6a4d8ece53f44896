// The BMP writer shared by captures, screenshots and the replay tool.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::gpu {

// Writes height rows of width 4-byte pixels (top row first) as a 24-bit
// uncompressed BMP. The pixels are RGBA, or BGRA when bgra is set; the
// fourth byte is dropped. False when the file cannot be created or written.
bool write_bmp(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, bool bgra);

}  // namespace kelvane::gpu
