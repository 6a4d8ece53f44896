// Names of PSP library functions by module name and NID.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ambrel {

struct NidSymbol {
    std::string module;
    uint32_t nid = 0;
    std::string name;
};

class NidRegistry {
public:
    // Starts with the built-in rows.
    NidRegistry();

    // Replaces an existing row with the same module and NID.
    void add(std::string module, uint32_t nid, std::string name);
    std::optional<std::string> resolve(const std::string& module, uint32_t nid) const;
    // Every row, sorted by module (byte-wise) and then by NID.
    std::vector<NidSymbol> all() const;
    // Adds the rows of a "module,nid,name" list file.
    void load_csv(const std::filesystem::path& path);

private:
    static std::string key(const std::string& module, uint32_t nid);

    std::unordered_map<std::string, NidSymbol> symbols;
};

// The table built from configs/nids.csv at build time.
struct BuiltinNid {
    const char* module;
    uint32_t nid;
    const char* name;
};
std::span<const BuiltinNid> builtin_nid_table();

}  // namespace ambrel
