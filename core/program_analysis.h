// A static look at a program image loaded into guest memory: where its code
// lies, which addresses start functions (and why each was believed), and what
// each function reaches, calls and calls indirectly. It only reads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ambrel {

class Elf32Image;
class GuestMemory;

// [start, end)
struct ExecutableRange {
    uint32_t start = 0;
    uint32_t end = 0;
};

struct FunctionAnalysis {
    uint32_t entry = 0;
    // The delay slot of the branch or jump that ends a walk is not listed.
    std::set<uint32_t> instructions;
    std::set<uint32_t> blocks;
    std::set<uint32_t> call_targets;
    std::set<uint32_t> indirect_call_sites;
    uint64_t block_count = 0;
    uint64_t unrecognized_count = 0;
    // The walk hit the instruction limit.
    bool truncated = false;
};

struct ProgramAnalysis {
    // Sorted by start.
    std::vector<ExecutableRange> executable_ranges;
    // Each start with the reason it was first accepted: "elf_entry",
    // "direct_jal_target", "materialized_code_pointer",
    // "relocated_data_code_pointer", "data_section_code_pointer" or
    // "relocated_r_mips32_code_pointer".
    std::map<uint32_t, std::string> function_starts;
    // One per start, in ascending address order.
    std::vector<FunctionAnalysis> functions;
    std::set<uint32_t> code_addresses;
    std::set<uint32_t> block_starts;
    // Blocks that a function shares with some function before it.
    uint64_t shared_block_count = 0;
};

// Every instruction and data word is read from `memory`, which must hold the
// image loaded and relocated at `load_base`. `extra_code_ranges` adds code the
// image does not declare; a bad one throws ambrel::Error.
ProgramAnalysis analyze_program(const Elf32Image& image, const GuestMemory& memory, uint32_t load_base,
                                uint64_t max_function_instructions,
                                const std::vector<ExecutableRange>& extra_code_ranges);

// `ranges` sorted by start; only the last range whose start is not above the
// address is consulted.
bool is_executable_address(const std::vector<ExecutableRange>& ranges, uint32_t address);

}  // namespace ambrel
