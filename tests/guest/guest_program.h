// Where the guest programs built by tests/guest are, and where their symbols
// landed. For test programs linked with vesk_use_guest_programs().
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#ifndef VESK_GUEST_PROGRAM_DIR
#error "This test program is not linked with the guest programs: call vesk_use_guest_programs() on it"
#endif

namespace guest_kit {

// The load base at which a relocatable guest program (PRX) is expected to run,
// and at which its twin <name>.fixed.elf is linked.
inline constexpr uint32_t kLoadBase = VESK_GUEST_LOAD_BASE;

// A file of the guest program folder: "<name>.elf", "<name>.sym", "<name>.map",
// "<name>.fixed.elf".
inline std::filesystem::path program_file(const std::string& file_name) {
    return std::filesystem::path(VESK_GUEST_PROGRAM_DIR) / file_name;
}

struct Symbol {
    uint32_t address = 0;
    // nm's type letter: T/t code, R/r read-only data, D/d data, B/b bss.
    char kind = '?';
};

// The symbols of "<name>.sym" by name: link addresses, so a PRX's symbols are
// offsets from its load base. When two local symbols share a name, the one at
// the lower address is kept.
class SymbolMap {
public:
    static SymbolMap load(const std::string& program) {
        const std::filesystem::path path = program_file(program + ".sym");
        std::ifstream in(path);
        if (!in) {
            throw std::runtime_error("cannot open " + path.string());
        }
        SymbolMap map;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string address;
            std::string kind;
            std::string name;
            if (fields >> address >> kind >> name) {
                map.symbols.emplace(name, Symbol{static_cast<uint32_t>(std::stoul(address, nullptr, 16)), kind[0]});
            }
        }
        return map;
    }

    bool contains(const std::string& name) const { return symbols.count(name) != 0; }

    uint32_t address(const std::string& name) const {
        const auto found = symbols.find(name);
        if (found == symbols.end()) {
            throw std::out_of_range("guest symbol not found: " + name);
        }
        return found->second.address;
    }

    const std::map<std::string, Symbol>& all() const { return symbols; }

private:
    std::map<std::string, Symbol> symbols;
};

}  // namespace guest_kit
