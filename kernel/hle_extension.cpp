#include "kernel/hle_extension.h"

#include <set>

namespace kelvane {

std::optional<HleExtensionBinding> HleExtensionReport::find(const std::string& library,
                                                            uint32_t nid) const {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
        if (it->library == library && it->nid == nid) {
            return *it;
        }
    }
    return std::nullopt;
}

HleExtensionReport install_linked_hle_extensions(ambrel::Runtime&, HleRegistrar&) {
    return HleExtensionReport{};
}

void print_hle_extension_imports(std::ostream& out, const HleExtensionReport& report,
                                 std::span<const ambrel::PspImport> imports) {
    if (report.bindings.empty()) {
        return;
    }
    // A set: an import listed twice, or two imports of one pair, give one line.
    std::set<std::string> lines;
    for (const ambrel::PspImport& import : imports) {
        const std::optional<HleExtensionBinding> binding = report.find(import.module, import.nid);
        if (!binding.has_value()) {
            continue;
        }
        std::string line = import.module + "::" + binding->name + "  " + binding->module;
        if (!binding->passes_to.empty()) {
            line += " (wraps " + binding->passes_to + ")";
        } else if (binding->overrides) {
            line += " (overrides the built-in)";
        } else {
            line += " (fills in)";
        }
        lines.insert(std::move(line));
    }
    out << "Imports served by HLE extensions: " << lines.size() << '\n';
    for (const std::string& line : lines) {
        out << "    " << line << '\n';
    }
}

}  // namespace kelvane
