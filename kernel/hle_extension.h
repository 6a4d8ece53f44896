// Compiled-in HLE extension modules: what installing them reports back to
// the system installation. The program as built links no module, so the
// installation only checks the table.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/elf_image.h"

namespace ambrel {
class Runtime;
}

namespace kelvane {

class HleRegistrar;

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

// Applies the linked modules through the registrar, after every built-in
// module and the game layer; with none linked it prints nothing and returns
// an empty report.
HleExtensionReport install_linked_hle_extensions(ambrel::Runtime& runtime,
                                                 HleRegistrar& registrar);

// "Imports served by HLE extensions: <n>" and one line per import that an
// extension serves; nothing when the report holds no binding.
void print_hle_extension_imports(std::ostream& out, const HleExtensionReport& report,
                                 std::span<const ambrel::PspImport> imports);

}  // namespace kelvane
