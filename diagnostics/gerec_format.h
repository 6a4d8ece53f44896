// The .gerec recording file: a magic, a version and a run of framed records
// (kind byte, u32 payload length, payload), all integers little-endian.
#pragma once

#include <cstdint>

namespace vesk::gerec {

enum class Kind : uint8_t {
    Begin = 1,
    Memory = 2,
    Words = 3,
    DisplayList = 4,
    Draw = 5,
    Transfer = 6,
    ReadBack = 7,
    WriteBackFrame = 8,
    WriteBackDepth = 9,
    Upload = 10,
    FrameEnd = 11,
    End = 12,
};

// "KVGEREC" and a zero byte.
inline constexpr char kMagic[8] = {'K', 'V', 'G', 'E', 'R', 'E', 'C', '\0'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 12;
inline constexpr uint32_t kRecordHeaderSize = 5;
// Words records sample one frame-buffer word every this many bytes.
inline constexpr uint32_t kWordStride = 256;
inline constexpr uint32_t kBoneFloats = 96;

// The record's name, "?" for a byte that names no kind.
const char* kind_name(Kind kind);

}  // namespace vesk::gerec
