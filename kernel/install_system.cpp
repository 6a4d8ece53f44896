/*
 * Assembles the running system in one pass: it finds the module info in guest memory, starts the
 * kernel with it, binds handlers, deals with the imports no handler covers, and prepares the first
 * thread. Order carries the logic. Handlers from the module table, the game layer and the
 * extensions go in before the import scan, because the scan treats whatever is still unbound as
 * unimplemented. The unimplemented list it builds feeds both the optional listing and the summary
 * line. The boot path goes into the live CPU context last but for the image patch and the loader
 * thread, which takes that context over.
 */
#include "kernel/install_system.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/env.h"
#include "config/game_profile.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "core/runtime.h"
#include "kernel/hle_extension.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "platform/line_writer.h"

namespace kelvane {

namespace {

// PT_LOAD in the ELF format.
constexpr uint32_t kSegmentLoadable = 1;
// Register numbers of the MIPS calling convention: a0 to a3 carry the first four arguments, ra the
// return address.
constexpr uint32_t kRegA0 = 4;
constexpr uint32_t kRegA1 = 5;
constexpr uint32_t kRegA2 = 6;
constexpr uint32_t kRegA3 = 7;
constexpr uint32_t kRegRa = 31;

// Shared by one logging stub and every copy the runtime makes of it.
struct StubState {
    std::string label;
    // Lives in the shared state, not in the closure, so that copies of the handler count together
    // and the label is logged once.
    uint64_t calls = 0;
};

// The highest address any loadable segment reaches, zero-filled data included since memsz is used.
// A segment at 0x08804000 with memsz 0x1234 gives 0x08805234, which Kernel::install rounds up to
// 0x08806000 as the start of user memory. Without a loadable segment the result is 0, and the
// kernel starts user memory at the RAM base.
uint32_t image_end(const ambrel::Elf32Image& image, uint32_t load_address) {
    uint32_t end = 0;
    const std::vector<ambrel::ElfSegment>& segments = image.segments();
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].type != kSegmentLoadable) {
            continue;
        }
        // Summed in 32 bits, as the guest's own address arithmetic would.
        end = std::max(end, image.segment_runtime_address(i, load_address) + segments[i].memsz);
    }
    return end;
}

// The NID table's name of the function, else "0x" and the NID.
std::string function_label(const ambrel::Runtime& runtime, const ambrel::PspImport& import) {
    return runtime.nids().resolve(import.module, import.nid).value_or(ambrel::hex32(import.nid));
}

HleHandler logging_stub(std::shared_ptr<StubState> state) {
    return [state = std::move(state)](ambrel::Runtime&, ambrel::AllegrexContext& context) {
        // The old value is tested, so only the first call prints; later ones just count.
        if (state->calls++ == 0) {
            std::fprintf(stderr, "[hle-stub] %s a0=%s a1=%s a2=%s a3=%s ra=%s\n",
                         state->label.c_str(), ambrel::hex32(context.gpr[kRegA0]).c_str(),
                         ambrel::hex32(context.gpr[kRegA1]).c_str(),
                         ambrel::hex32(context.gpr[kRegA2]).c_str(),
                         ambrel::hex32(context.gpr[kRegA3]).c_str(),
                         ambrel::hex32(context.gpr[kRegRa]).c_str());
        }
        // Comes after the logging because finish may start an interrupt or switch threads, which
        // replaces the registers printed above. The guest receives 0 in v0.
        kernel().finish(context, 0);
    };
}


// Takes the labels grouped by module; imports is the executable's total, not the number of
// unimplemented ones.
void print_unimplemented(const std::map<std::string, std::vector<std::string>>& unimplemented,
                         size_t imports) {
    size_t listed = 0;
    for (const auto& [module, labels] : unimplemented) {
        listed += labels.size();
    }
    platform::print_line(std::cout, "Unimplemented imports: ", listed, " of ", imports);
    for (const auto& [module, labels] : unimplemented) {
        platform::print_line(std::cout, "  ", module, " (", labels.size(), ")");
        std::vector<std::string> sorted = labels;
        std::sort(sorted.begin(), sorted.end());
        for (const std::string& label : sorted) {
            platform::print_line(std::cout, "    ", label);
        }
    }
}

// The size passed on counts the terminating zero: an 8-character path gives a0 = 9, and a null
// path is written as an empty string with a0 = 1.
void place_boot_path(ambrel::Runtime& runtime, const char* boot_path) {
    const std::string path = boot_path != nullptr ? boot_path : "";
    write_cstring(runtime.memory, kBootPathAddress, path, path.size() + 1);
    runtime.cpu().gpr[kRegA0] = static_cast<uint32_t>(path.size() + 1);
    runtime.cpu().gpr[kRegA1] = kBootPathAddress;
}

}  // namespace

void register_modules(HleRegistrar& registrar, const ProfilePaths& paths, const ModuleTable& table) {
    for (const ModuleRegistration& module : table.modules) {
        module.register_module(registrar, paths);
    }
}

std::filesystem::path memory_stick_directory(const std::filesystem::path& dir) {
    return dir / "ms0";
}

void install_system(ambrel::Runtime& runtime, const ambrel::Elf32Image& image,
                    const ProfilePaths& paths, const ModuleTable& table) {
    const GameProfile& profile = game();
    // The module info, the image end and the entry point must all be computed from this same
    // address.
    const uint32_t load_address = profile.load_address;

    const std::optional<ambrel::PspModuleInfo> info =
        image.find_module_info(runtime.memory, load_address);
    if (!info.has_value()) {
        throw ambrel::Error("PSP module info not found in executable");
    }

    // Must precede every registration step below. The gp from the module info goes into the
    // template context that interrupt handlers start from.
    kernel().install(runtime, info->gp, image_end(image, load_address));
    if (table.install_support != nullptr) {
        table.install_support(runtime);
    }

    // Only this scope binds through the registrar; the bindings it makes
    // live on in the runtime.
    {
        HleRegistrar registrar(runtime);
        register_modules(registrar, paths, table);
        if (const RegisterExtraHleFunction extra = active_register_extra_hle()) {
            extra(registrar);
        }
        const HleExtensionReport extensions = install_linked_hle_extensions(runtime, registrar);

        const bool strict = env("STRICT_HLE") != nullptr;
        const std::vector<ambrel::PspImport> imports = image.scan_imports(runtime.memory, *info);
        std::map<std::string, std::vector<std::string>> unimplemented;
        uint64_t logging_stubs = 0;
        for (const ambrel::PspImport& import : imports) {
            if (registrar.bound(import.module, import.nid)) {
                continue;
            }
            const std::string label = function_label(runtime, import);
            unimplemented[import.module].push_back(label);
            // Strict mode records the import as unimplemented but gives it no handler.
            if (strict) {
                continue;
            }
            // Straight into the runtime, so the registrar's implemented count
            // stays the number of real handlers.
            auto state = std::make_shared<StubState>();
            state->label = import.module + "::" + label;
            runtime.register_hle(import.module, import.nid, logging_stub(std::move(state)));
            ++logging_stubs;
        }

        if (env("LIST_STUBS") != nullptr) {
            print_unimplemented(unimplemented, imports.size());
            print_hle_extension_imports(std::cout, extensions, imports);
        }

        // Goes over all imports, those left without a handler in strict mode included; only the
        // ones the runtime accepts are counted.
        uint64_t interpreted = 0;
        for (const ambrel::PspImport& import : imports) {
            if (runtime.register_import_stub(import.stub_address, import.module, import.nid)) {
                ++interpreted;
            }
        }
        if (interpreted != 0) {
            platform::print_line(std::cout, "Import stubs: ", interpreted, " bound for interpretation");
        }

        // Counts imports of this executable, so a function an extension binds but the game never
        // imports adds nothing.
        uint64_t served_by_extensions = 0;
        if (!extensions.bindings.empty()) {
            for (const ambrel::PspImport& import : imports) {
                if (extensions.find(import.module, import.nid).has_value()) {
                    ++served_by_extensions;
                }
            }
        }
        // The executable's imports and the system's implemented functions
        // are counts of different things; each is named.
        uint64_t unserved = 0;
        for (const auto& [module, labels] : unimplemented) {
            unserved += labels.size();
        }
        // With 200 imports and 12 unserved, this reads 200 in the executable, 188 served by
        // handlers, then 12 by logging stubs or, in strict mode, 12 unserved.
        std::string summary = "HLE imports: " + std::to_string(imports.size()) + " in the executable, " +
                              std::to_string(imports.size() - unserved) + " served by handlers, ";
        summary += strict ? std::to_string(unserved) + " unserved (strict mode)"
                          : std::to_string(logging_stubs) + " by logging stubs";
        summary += "; " + std::to_string(registrar.implemented()) + " functions implemented";
        if (!extensions.bindings.empty()) {
            summary += "; " + std::to_string(served_by_extensions) + " imports served by HLE extensions";
        }
        platform::write_line(std::cout, summary);

        // Has to run before start_loader_thread, which keeps a0 and a1 as it finds them.
        place_boot_path(runtime, profile.boot_path);
        if (const PatchLoadedImageFunction patch = active_patch_loaded_image()) {
            patch(runtime, image);
        }
        kernel().start_loader_thread(runtime.cpu(), image.runtime_entry(load_address));
    }
}

}  // namespace kelvane
