// Compiled-in HLE extension modules: units of code that add HLE functions
// the built-in modules lack, replace built-in ones or wrap them. A module
// fills a registry; installation applies the registries of the linked
// modules after every built-in binding, so an extension sees the final
// built-in handlers. Modules reach the system only through the small API of
// the namespace kelvane::hle_extension below (the file side of that API is
// in io/hle_extension_files.h, the keys they declare in
// savedata/declared_keys.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/elf_image.h"
#include "core/runtime.h"

namespace ambrel {
struct AllegrexContext;
}

namespace kelvane {

class HleRegistrar;
using HleHandler = ambrel::HleHandler;

namespace hle_extension {

// Handles what it wants and calls `next` (the handler bound before it) for
// the rest.
using PassOnHandler =
    std::function<void(ambrel::Runtime&, ambrel::AllegrexContext&, const HleHandler& next)>;

struct Function {
    // The PSP library (module of the NID table); must not be empty.
    std::string library;
    uint32_t nid = 0;
    // When empty, the NID table's name is used.
    std::string name;
    HleHandler handler;
    // Lets a plain handler replace one the program already binds.
    bool overrides_builtin = false;
    // Used in place of `handler` when both are present.
    PassOnHandler pass_on_handler;
};

// A key a module needs from the key store.
struct KeyDeclaration {
    std::string name;
    uint64_t length = 0;
    std::string fingerprint;
};

struct Registry {
    std::vector<Function> functions;
    std::vector<KeyDeclaration> keys;
};

}  // namespace hle_extension

// One row of the compiled-in table; every text has static lifetime.
struct HleExtensionModule {
    const char* name = "";
    // May be empty.
    const char* qualifier = "";
    const char* description = "";
    void (*register_functions)(hle_extension::Registry&) = nullptr;
};

// How application reaches the bindings; installation binds these to the
// registrar.
struct HleExtensionTarget {
    std::function<bool(const std::string& library, uint32_t nid)> has;
    std::function<void(const std::string& library, uint32_t nid, HleHandler handler)>
        register_handler;
    // Empty when nothing is bound to the pair.
    std::function<HleHandler(const std::string& library, uint32_t nid)> builtin;
};

struct HleExtensionBinding {
    std::string library;
    uint32_t nid = 0;
    // The function's own name, else the NID table's, else "0x" and the NID.
    std::string name;
    std::string module;
    // A handler was bound to the pair before this one.
    bool overrides = false;
    // For a pass-on handler, what it passes to; empty for a plain handler.
    std::string passes_to;
};

struct HleExtensionSkip {
    std::string library;
    uint32_t nid = 0;
    std::string name;
    std::string module;
    std::string reason;
};

struct HleExtensionModuleSummary {
    std::string module;
    uint64_t functions = 0;
    uint64_t overriding = 0;
    uint64_t not_used = 0;
};

struct HleExtensionReport {
    // Modules were linked but VESK_NO_HLE_EXTENSIONS was set.
    bool ignored = false;
    uint64_t module_count = 0;
    std::vector<HleExtensionModuleSummary> modules;
    std::vector<HleExtensionBinding> bindings;
    std::vector<HleExtensionSkip> skips;

    // The last binding of the pair.
    std::optional<HleExtensionBinding> find(const std::string& library, uint32_t nid) const;
};

// The compiled-in table; empty in this program.
std::span<const HleExtensionModule> linked_hle_extensions();

// Applies the linked modules through the registrar, after every built-in
// module and the game layer; with none linked it prints nothing and returns
// an empty report.
HleExtensionReport install_linked_hle_extensions(ambrel::Runtime& runtime,
                                                 HleRegistrar& registrar);
// What install_linked_hle_extensions does, for any table of modules.
HleExtensionReport install_hle_extensions(ambrel::Runtime& runtime, HleRegistrar& registrar,
                                          std::span<const HleExtensionModule> modules);

// Prints what the key store can supply of the keys the modules declare. The
// key store sits above the kernel, so the layer that assembles the system
// hands it in; without one, installation prints no key report.
using HleExtensionKeyReport = void (*)(std::ostream& out, std::span<const HleExtensionModule> modules);
void set_hle_extension_key_report(HleExtensionKeyReport report);

// Throws ambrel::Error for a function without a library or a handler.
HleExtensionReport apply_hle_extensions(ambrel::Runtime& runtime,
                                        std::span<const HleExtensionModule> modules,
                                        const HleExtensionTarget& target);

// "HLE extension: <name> [<qualifier>] (<description>)" per module.
void print_hle_extension_modules(std::ostream& out, std::span<const HleExtensionModule> modules);
// The per-module counts, then the wrapping and overriding bindings, then the
// skipped functions.
void print_hle_extension_summary(std::ostream& out, const HleExtensionReport& report);
// "Imports served by HLE extensions: <n>" and one line per import that an
// extension serves; nothing when the report holds no binding.
void print_hle_extension_imports(std::ostream& out, const HleExtensionReport& report,
                                 std::span<const ambrel::PspImport> imports);

// The arguments of a call into guest code, zero-filled past the count.
struct GuestCallArguments {
    std::array<uint32_t, 8> args{};
    uint32_t count = 0;
};
// Throws ambrel::Error for more than eight arguments.
GuestCallArguments guest_call_arguments(std::span<const uint32_t> args);

namespace hle_extension {

void finish(ambrel::AllegrexContext& context, uint32_t value);
void finish64(ambrel::AllegrexContext& context, uint64_t value);
// The kernel's virtual clock.
uint64_t now_us();
// The calling thread waits until the poll yields a value, which becomes its v0.
void wait_host(ambrel::AllegrexContext& context, std::optional<uint64_t> timeout_us,
               std::function<std::optional<uint32_t>(bool timed_out)> poll);
void delay(ambrel::AllegrexContext& context, uint64_t microseconds, uint32_t value);
// Runs the guest function from the handler, then the continuation; at most
// eight arguments.
void call_guest(ambrel::AllegrexContext& context, uint32_t function,
                std::span<const uint32_t> args,
                std::function<void(ambrel::AllegrexContext&, uint32_t v0)> continuation);
// Queues an interrupt-style call of the guest function; at most eight
// arguments.
void queue_guest_call(uint32_t function, std::span<const uint32_t> args,
                      std::function<void(uint32_t v0)> completion);
// 0 while an interrupt handler runs, else the current guest thread's UID.
int current_thread_id();
// Keys are kept apart from the rest of the program's by a prefix.
void log_once(std::string_view key, std::string_view text);
// The profile-prefixed variable (VESK_<name>), or null.
const char* env(const char* name);

}  // namespace hle_extension

}  // namespace kelvane
