// Turns a loaded, relocated executable into a running PSP system: the kernel
// and its stubs, the handlers of every HLE module it is handed, in that order, the game
// layer's and the linked extensions' functions, a binding for every import
// of the executable (its handler or a logging stub), the boot path and the
// loader thread at the entry point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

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

// One HLE module as the start-up lists it: a name to tell it by and the
// function that binds its handlers.
struct ModuleRegistration {
    const char* name;
    void (*register_module)(HleRegistrar& registrar, const ProfilePaths& paths);
};

// What the installation is handed by the layer that assembles the system,
// since the modules live above the kernel: the runtime support installed
// right after the kernel and before any module registers (the overlay
// support), and the modules in the kernel's fixed order.
struct ModuleTable {
    void (*install_support)(ambrel::Runtime& runtime) = nullptr;
    std::span<const ModuleRegistration> modules;
};

// Every module of the table, in its order.
void register_modules(HleRegistrar& registrar, const ProfilePaths& paths, const ModuleTable& table);

// Called once, after the executable is in guest memory and the corpus is
// registered, before Runtime::run. Throws ambrel::Error when the module info
// is missing or a registration names a function the NID table lacks; a
// failed installation leaves the runtime unusable.
void install_system(ambrel::Runtime& runtime, const ambrel::Elf32Image& image,
                    const ProfilePaths& paths, const ModuleTable& table);

}  // namespace kelvane
