// Turns a loaded, relocated executable into a running PSP system: the kernel
// and its stubs, every HLE module's handlers in a fixed order, the game
// layer's and the linked extensions' functions, a binding for every import
// of the executable (its handler or a logging stub), the boot path and the
// loader thread at the entry point.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ambrel {
class Elf32Image;
class Runtime;
}  // namespace ambrel

namespace kelvane {

// The host paths the start-up hands to the file system.
struct ProfilePaths {
    std::filesystem::path disc_image;
    // The host folder that plays the memory stick.
    std::filesystem::path memory_stick;
};

// The memory-stick folder of a game or data directory: the directory's "ms0".
std::filesystem::path memory_stick_directory(const std::filesystem::path& dir);

// Where the boot path is placed for the loader thread's argument pointer.
inline constexpr uint32_t kBootPathAddress = 0x08100000;

class HleRegistrar;

// Every HLE module's registration, in the kernel's fixed order.
void register_modules(HleRegistrar& registrar, const ProfilePaths& paths);

// Called once, after the executable is in guest memory and the corpus is
// registered, before Runtime::run. Throws ambrel::Error when the module info
// is missing or a registration names a function the NID table lacks; a
// failed installation leaves the runtime unusable.
void install_system(ambrel::Runtime& runtime, const ambrel::Elf32Image& image,
                    const ProfilePaths& paths);

}  // namespace kelvane
