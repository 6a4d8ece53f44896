// The PSP kernel's error codes as the game sees them in v0. Kernel results
// that carry a UID are i32 and these codes are negative there, so callers
// test a result with >= 0.
#pragma once

#include <cstdint>

namespace kelvane {

inline constexpr uint32_t kErrorIllegalArgument = 0x800200D2;
inline constexpr uint32_t kErrorIllegalMemoryBlockType = 0x800200D8;
inline constexpr uint32_t kErrorNoMemory = 0x80020190;
inline constexpr uint32_t kErrorIllegalEntry = 0x80020192;
inline constexpr uint32_t kErrorIllegalPriority = 0x80020193;
inline constexpr uint32_t kErrorIllegalStackSize = 0x80020194;
inline constexpr uint32_t kErrorIllegalThread = 0x80020197;
inline constexpr uint32_t kErrorUnknownThread = 0x80020198;
inline constexpr uint32_t kErrorThreadIsDormant = 0x800201A2;
inline constexpr uint32_t kErrorThreadNotDormant = 0x800201A4;
inline constexpr uint32_t kErrorCannotWait = 0x800201A7;
inline constexpr uint32_t kErrorWaitTimeout = 0x800201A8;
inline constexpr uint32_t kErrorWaitCancelled = 0x800201A9;
inline constexpr uint32_t kErrorThreadTerminated = 0x800201AC;
inline constexpr uint32_t kErrorWaitDeleted = 0x800201B5;
inline constexpr uint32_t kErrorUnknownMemoryBlock = 0x800201B6;

// The i32 form of a code, for operations that return a UID or an error.
constexpr int32_t error_result(uint32_t code) { return static_cast<int32_t>(code); }

}  // namespace kelvane
