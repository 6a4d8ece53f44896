// The system, process and platform services: libc time and caches, process
// exit, the standard streams, module loading, sub-interrupts, power and
// clocks, sceImpose, the console identifier and the system parameters.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/allegrex_context.h"

namespace ambrel {
class Runtime;
}

namespace kelvane {

// The one handler of every function that only answers 0.
void return_zero_handler(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);

// The exit reason of a game that ends itself.
inline constexpr const char* kExitGameReason = "guest called sceKernelExitGame";

// The module id every module query answers.
inline constexpr uint32_t kStockModuleId = 0x1000001;

// The name a module file carries in its first bytes: the text 10 bytes after
// a "~PSP" magic, up to a NUL or 28 bytes; "unknown" without one.
std::string module_name(std::span<const uint8_t> bytes);

}  // namespace kelvane
