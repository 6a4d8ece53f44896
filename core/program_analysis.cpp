/*
 * Finds the functions of a loaded MIPS image by reading its words, then walks each one to record
 * its instructions, blocks and calls. analyze_program drives one Analyzer through three phases
 * that must run in this order: code ranges, function starts, function walks. The ranges decide
 * which addresses count as code, so the search for starts depends on them. The walks treat a jump
 * to another known start as a call, so the set of starts has to be complete before the first walk.
 * The phases share their state through references into the ProgramAnalysis being filled.
 */
#include "core/program_analysis.h"

#include "core/decoder.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "core/guest_memory.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace ambrel {

namespace {

constexpr uint32_t kSectionProgbits = 1;
constexpr uint32_t kSectionFlagAlloc = 2;
constexpr uint32_t kSectionFlagExecInstr = 4;
constexpr uint32_t kSegmentFlagExecute = 1;
constexpr uint32_t kRelocationMips32 = 2;
constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;
// How far a value built by a lui is followed.
constexpr int kLuiWalkLimit = 24;
// The mask keeps the opcode, both register fields and the sign bit of the immediate, so any
// negative adjustment matches: addiu $sp, $sp, -32 is 0x27BDFFE0, and masked it becomes
// 0x27BD8000.
constexpr uint32_t kStackFrameAllocMask = 0xFFFF8000;
constexpr uint32_t kStackFrameAlloc = 0x27BD8000;  // addiu $sp, $sp, negative
constexpr uint32_t kReturnJump = 0x03E00008;       // jr $ra

constexpr const char* kReasonEntry = "elf_entry";
constexpr const char* kReasonJal = "direct_jal_target";
constexpr const char* kReasonMaterialized = "materialized_code_pointer";
constexpr const char* kReasonDataSegment = "relocated_data_code_pointer";
constexpr const char* kReasonDataSection = "data_section_code_pointer";
constexpr const char* kReasonRelocated = "relocated_r_mips32_code_pointer";

// Compares positions in the AllegrexOp enum, so the result depends on its order: an operation
// placed between these end points is taken for a conditional branch.
bool is_conditional_branch(AllegrexOp op) {
    return (op >= AllegrexOp::Beq && op <= AllegrexOp::Bgezall) || (op >= AllegrexOp::Bc1f && op <= AllegrexOp::Bvtl);
}

uint32_t branch_target(uint32_t address, const DecodedInstruction& insn) {
    // The immediate counts words from the delay slot and is signed: 0xFFFF becomes -1, so a branch
    // at 0x08804000 targets 0x08804004 - 4, which is itself.
    const auto offset = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm)));
    return address + 4 + offset * 4;
}

uint32_t jump_target(uint32_t address, const DecodedInstruction& insn) {
    // The 26-bit field supplies the low 28 bits of the address and the delay slot's address the
    // top four: at 0x08900000 a field of 0x2201000 gives 0x08804000.
    return ((address + 4) & 0xF0000000) | (insn.target << 2);
}

bool is_aligned(uint32_t address) { return (address & 3) == 0; }

// An all-ones mask of `bits` bits, 1 to 32.
uint32_t low_mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFF : (uint32_t{1} << bits) - 1; }

// Only the last range whose start is not above the address counts.
bool in_range(const std::vector<ExecutableRange>& ranges, uint32_t address) {
    // upper_bound finds the first range that starts after the address, so the candidate is the one
    // before it. With [0x100, 0x200) and [0x300, 0x400), address 0x250 is checked against the
    // first and fails. The search needs ranges sorted by start.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                        [](uint32_t a, const ExecutableRange& r) { return a < r.start; });
    return after != ranges.begin() && std::prev(after)->end > address;
}

// Constants known at one point of a walk. A value means something only while its valid flag is
// set; register 0 is valid as zero from reset on, and set_register refuses to overwrite it.
struct TrackedRegisters {
    std::array<uint32_t, 32> value{};
    std::array<bool, 32> valid{};

    void reset() {
        value.fill(0);
        valid.fill(false);
        valid[0] = true;
    }
};

class Analyzer {
public:
    Analyzer(const Elf32Image& image, const GuestMemory& memory, uint32_t load_base, ProgramAnalysis& result)
        : image(image), memory(memory), load_base(load_base), result(result), ranges(result.executable_ranges) {}

    void collect_ranges(const std::vector<ExecutableRange>& extra);
    void collect_starts();
    void explore_all(uint64_t max_function_instructions);

private:
    bool in_range(uint32_t address) const { return ambrel::in_range(ranges, address); }
    bool in_code(uint32_t address) const { return is_aligned(address) && in_range(address); }

    void add_function_start(uint32_t address, const char* reason) {
        if (in_code(address)) {
            // emplace leaves an existing entry alone, so an address keeps the reason of whichever
            // search reached it first.
            starts.emplace(address, reason);
        }
    }

    // Calls visit(address, word) for every whole word of every range.
    template <typename Visit>
    void for_each_range_word(Visit visit) const {
        for (const ExecutableRange& range : ranges) {
            // The 64-bit counter keeps a + 4 from wrapping near the top of the address space,
            // where a 32-bit one could loop forever. Up to three bytes left over at the end of a
            // range are not read.
            for (uint64_t a = range.start; a + 4 <= range.end; a += 4) {
                visit(static_cast<uint32_t>(a), memory.load32(static_cast<uint32_t>(a)));
            }
        }
    }

    void track_instruction(const DecodedInstruction& insn, uint32_t address);
    void set_register(uint32_t reg, uint32_t value, bool valid, bool accept);
    void track_blocks();
    void track_lui_values();
    void scan_data();
    FunctionAnalysis explore(uint32_t entry, uint64_t max_function_instructions) const;

    const Elf32Image& image;
    const GuestMemory& memory;
    const uint32_t load_base;
    ProgramAnalysis& result;
    std::vector<ExecutableRange>& ranges;
    std::map<uint32_t, std::string>& starts = result.function_starts;
    // Where track_blocks begins with a fresh register state. It is separate from
    // result.block_starts, which explore_all fills from the function walks.
    std::set<uint32_t> block_starts;
    TrackedRegisters regs;
};

// Sections that are executable come first, then whole executable segments if no section qualified,
// then the caller's ranges. The result ends up sorted by start, as in_range requires.
void Analyzer::collect_ranges(const std::vector<ExecutableRange>& extra) {
    const std::vector<ElfSegment>& segments = image.segments();
    // A range whose end does not fit in 32 bits could not be represented, and
    // no guest memory lies there anyway.
    auto add_range = [&](uint32_t start, uint64_t size) {
        const uint64_t end = uint64_t{start} + size;
        if (end < kAddressSpaceEnd) {
            ranges.push_back(ExecutableRange{start, static_cast<uint32_t>(end)});
        }
    };

    for (const ElfSection& section : image.sections()) {
        if (section.type != kSectionProgbits || (section.flags & kSectionFlagExecInstr) == 0 || section.size == 0) {
            continue;
        }
        const uint32_t start = image.section_runtime_address(section, load_base);
        const uint64_t end = uint64_t{start} + section.size;
        bool held = false;
        for (size_t i = 0; i < segments.size() && !held; ++i) {
            const ElfSegment& segment = segments[i];
            if (segment.type != kElfSegmentLoad || segment.filesz == 0) {
                continue;
            }
            const uint32_t base = image.segment_runtime_address(i, load_base);
            // The section must lie wholly inside the file-backed bytes of one load segment. A
            // section that spans two segments or reaches past filesz is left out.
            held = base <= start && uint64_t{base} + segment.filesz >= end;
        }
        if (held) {
            add_range(start, section.size);
        }
    }
    if (ranges.empty()) {
        for (size_t i = 0; i < segments.size(); ++i) {
            const ElfSegment& segment = segments[i];
            if (segment.type == kElfSegmentLoad && (segment.flags & kSegmentFlagExecute) != 0 && segment.filesz != 0) {
                add_range(image.segment_runtime_address(i, load_base), segment.filesz);
            }
        }
    }
    auto by_start = [](const ExecutableRange& a, const ExecutableRange& b) { return a.start < b.start; };
    std::stable_sort(ranges.begin(), ranges.end(), by_start);

    for (const ExecutableRange& range : extra) {
        if (range.end <= range.start || !is_aligned(range.start) || !is_aligned(range.end)) {
            throw Error("extra code range must be non-empty and word aligned");
        }
        // Earlier extra ranges are already in the list, so extras are checked against each other
        // as well. Ends are exclusive: [0x1000, 0x2000) and [0x2000, 0x3000) touch without
        // overlapping.
        for (const ExecutableRange& existing : ranges) {
            if (range.start < existing.end && existing.start < range.end) {
                throw Error("extra code range overlaps an executable section");
            }
        }
        ranges.push_back(range);
    }
    std::stable_sort(ranges.begin(), ranges.end(), by_start);
}

// The order of the searches decides the recorded reason where several find the same address: a
// function that is both called by jal and listed in a data table is reported as a jal target.
void Analyzer::collect_starts() {
    add_function_start(image.runtime_entry(load_base), kReasonEntry);

    for_each_range_word([&](uint32_t a, uint32_t word) {
        const DecodedInstruction insn = decode_allegrex(word);
        if (insn.op == AllegrexOp::Jal && in_range(jump_target(a, insn))) {
            add_function_start(jump_target(a, insn), kReasonJal);
        }
    });

    track_blocks();
    track_lui_values();
    scan_data();

    for (const PspRelocationSite& site : image.relocation_sites(load_base)) {
        if (site.type == kRelocationMips32 && memory.contains(site.address, 4)) {
            add_function_start(memory.load32(site.address), kReasonRelocated);
        }
    }
}

// accept marks a computed value that may be a code pointer, and an accepted one that lands on code
// becomes a function start at once. Register 31 is excluded because it holds return addresses,
// which point into the middle of functions.
void Analyzer::set_register(uint32_t reg, uint32_t value, bool valid, bool accept) {
    if (reg == 0) {
        return;
    }
    regs.value[reg] = valid ? value : 0;
    regs.valid[reg] = valid;
    if (accept && valid && reg != 31) {
        add_function_start(value, kReasonMaterialized);
    }
}

void Analyzer::track_instruction(const DecodedInstruction& insn, uint32_t address) {
    const uint32_t rs = regs.value[insn.rs];
    const uint32_t rt = regs.value[insn.rt];
    const bool rs_ok = regs.valid[insn.rs];
    const bool rt_ok = regs.valid[insn.rt];
    // Sign extension matters for split addresses: lui loads 0x08810000, addiu adds 0x8000 as
    // 0xFFFF8000, and the sum wraps to 0x08808000.
    const auto simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm)));
    const uint32_t zimm = insn.imm;

    switch (insn.op) {
    case AllegrexOp::Addiu: set_register(insn.rt, rs + simm, rs_ok, true); break;
    case AllegrexOp::Andi: set_register(insn.rt, rs & zimm, rs_ok, true); break;
    case AllegrexOp::Ori: set_register(insn.rt, rs | zimm, rs_ok, true); break;
    case AllegrexOp::Xori: set_register(insn.rt, rs ^ zimm, rs_ok, true); break;
    case AllegrexOp::Lui: set_register(insn.rt, zimm << 16, true, true); break;
    case AllegrexOp::Addu: set_register(insn.rd, rs + rt, rs_ok && rt_ok, true); break;
    case AllegrexOp::Subu: set_register(insn.rd, rs - rt, rs_ok && rt_ok, true); break;
    case AllegrexOp::And: set_register(insn.rd, rs & rt, rs_ok && rt_ok, true); break;
    case AllegrexOp::Or: set_register(insn.rd, rs | rt, rs_ok && rt_ok, true); break;
    case AllegrexOp::Xor: set_register(insn.rd, rs ^ rt, rs_ok && rt_ok, true); break;
    case AllegrexOp::Nor: set_register(insn.rd, ~(rs | rt), rs_ok && rt_ok, true); break;
    case AllegrexOp::Sll: set_register(insn.rd, rt << insn.sa, rt_ok, true); break;
    case AllegrexOp::Srl: set_register(insn.rd, rt >> insn.sa, rt_ok, true); break;
    case AllegrexOp::Sra:
        set_register(insn.rd, static_cast<uint32_t>(static_cast<int32_t>(rt) >> insn.sa), rt_ok, true);
        break;
    // rd holds the field width minus one: sa = 4 and rd = 7 extract the eight bits 4 to 11.
    case AllegrexOp::Ext: set_register(insn.rt, (rs >> insn.sa) & low_mask(insn.rd + 1), rs_ok, true); break;
    case AllegrexOp::Ins: {
        // For ins, rd is the field's last bit, not its width: sa = 8 and rd = 15 give size 8, and
        // the low byte of rs replaces bits 8 to 15 of rt.
        const uint32_t size = insn.rd < insn.sa ? 0 : insn.rd - insn.sa + 1;
        const uint32_t mask = size == 0 ? 0 : low_mask(size);
        const uint32_t value = ((rs & mask) << insn.sa) | (rt & ~(mask << insn.sa));
        set_register(insn.rt, value, rs_ok && rt_ok, true);
        break;
    }
    // These results come from memory, other register files or a comparison, so the destination
    // becomes unknown rather than keeping a stale constant.
    case AllegrexOp::Slti:
    case AllegrexOp::Sltiu:
    case AllegrexOp::Lw:
    case AllegrexOp::Lwl:
    case AllegrexOp::Lwr:
    case AllegrexOp::Lh:
    case AllegrexOp::Lhu:
    case AllegrexOp::Lb:
    case AllegrexOp::Lbu:
    case AllegrexOp::Lwc1:
    case AllegrexOp::Mfc1:
    case AllegrexOp::Cfc1:
    case AllegrexOp::Mfv: set_register(insn.rt, 0, false, false); break;
    case AllegrexOp::Slt:
    case AllegrexOp::Sltu:
    case AllegrexOp::Mfhi:
    case AllegrexOp::Mflo: set_register(insn.rd, 0, false, false); break;
    // The return address skips the delay slot, hence + 8. It is known but not accepted, because it
    // is not the start of a function.
    case AllegrexOp::Bltzal:
    case AllegrexOp::Bgezal:
    case AllegrexOp::Bltzall:
    case AllegrexOp::Bgezall:
    case AllegrexOp::Jal: set_register(31, address + 8, true, false); break;
    case AllegrexOp::Jalr: set_register(insn.rd, address + 8, true, false); break;
    case AllegrexOp::Syscall:
    case AllegrexOp::Break:
    case AllegrexOp::Extra:
    case AllegrexOp::VfpuUnrecognized:
    case AllegrexOp::Unrecognized:
        regs.reset();
        break;
    default: break;
    }
}

// Works in two passes: the first gathers block starts from branches, jumps and calls, the second
// follows constants from each of them with all registers but 0 unknown. A pointer built across a
// block boundary is left to track_lui_values.
void Analyzer::track_blocks() {
    for (const ExecutableRange& range : ranges) {
        block_starts.insert(range.start);
    }
    auto add_if_in_range = [&](uint32_t address) {
        if (in_range(address)) {
            block_starts.insert(address);
        }
    };
    for_each_range_word([&](uint32_t a, uint32_t word) {
        const DecodedInstruction insn = decode_allegrex(word);
        if (is_conditional_branch(insn.op)) {
            if (is_aligned(a)) {
                add_if_in_range(branch_target(a, insn));
                add_if_in_range(a + 8);
            }
        } else if (insn.op == AllegrexOp::J) {
            add_if_in_range(jump_target(a, insn));
        } else if (insn.op == AllegrexOp::Jal || insn.op == AllegrexOp::Jalr) {
            if (is_aligned(a)) {
                add_if_in_range(a + 8);
            }
        }
    });

    for (const uint32_t block : block_starts) {
        if (!in_code(block)) {
            continue;
        }
        regs.reset();
        // The walk stops at the next block start, where control could arrive with other register
        // values. The a == block test lets it pass its own start.
        for (uint32_t a = block; in_code(a) && (a == block || block_starts.count(a) == 0); a += 4) {
            const DecodedInstruction insn = decode_allegrex(memory.load32(a));
            track_instruction(insn, a);
            if (insn.has_delay_slot()) {
                // The slot runs even past the end of the code, but never past
                // the end of guest memory: a branch in the last word of RAM
                // has no slot to read.
                if (memory.contains(a + 4, 4)) {
                    track_instruction(decode_allegrex(memory.load32(a + 4)), a + 4);
                }
                break;
            }
            if (insn.is_control_flow() || a > std::numeric_limits<uint32_t>::max() - 4) {
                break;
            }
        }
    }
}

// Follows each lui by itself, with just that value and register 0 known at first. Unlike
// track_blocks it passes over block starts, so it still pairs a lui with its low half when a
// branch target lies between them.
void Analyzer::track_lui_values() {
    for_each_range_word([&](uint32_t lui_address, uint32_t word) {
        const DecodedInstruction lui = decode_allegrex(word);
        if (lui.op != AllegrexOp::Lui || lui.rt == 0) {
            return;
        }
        regs.reset();
        uint32_t a = lui_address;
        for (int walked = 0; walked < kLuiWalkLimit && in_code(a); ++walked, a += 4) {
            const DecodedInstruction insn = walked == 0 ? lui : decode_allegrex(memory.load32(a));
            track_instruction(insn, a);
            if (insn.has_delay_slot()) {
                if (in_range(a + 4)) {
                    track_instruction(decode_allegrex(memory.load32(a + 4)), a + 4);
                }
                break;
            }
            if (insn.is_control_flow() || a > std::numeric_limits<uint32_t>::max() - 4) {
                break;
            }
        }
    });
}

// Data segments and data sections are held to different standards: a word in a non-executable load
// segment needs only to be the address of code, while a word in a section must also point at
// something that looks like a function.
void Analyzer::scan_data() {
    const std::vector<ElfSegment>& segments = image.segments();
    for (size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment& segment = segments[i];
        if (segment.type != kElfSegmentLoad || (segment.flags & kSegmentFlagExecute) != 0 || segment.filesz < 4) {
            continue;
        }
        const uint32_t base = image.segment_runtime_address(i, load_base);
        for (uint32_t o = 0; o < (segment.filesz & ~3u); o += 4) {
            add_function_start(memory.load32(base + o), kReasonDataSegment);
        }
    }

    if (image.is_psp_prx()) {
        return;
    }
    for (const ElfSection& section : image.sections()) {
        if (section.type != kSectionProgbits ||
            (section.flags & (kSectionFlagAlloc | kSectionFlagExecInstr)) != kSectionFlagAlloc || section.size < 4) {
            continue;
        }
        const uint32_t base = image.section_runtime_address(section, load_base);
        if (!memory.contains(base, section.size)) {
            continue;
        }
        for (uint32_t o = 0; o < (section.size & ~3u); o += 4) {
            const uint32_t v = memory.load32(base + o);
            if (!in_code(v)) {
                continue;
            }
            // A plain number can happen to equal a code address, so it counts only if a stack
            // frame is opened there or the code before it has just returned. For v = 0x08804100
            // the jr $ra must be at 0x088040F8, with its slot at 0x088040FC.
            const bool frame = (memory.load32(v) & kStackFrameAllocMask) == kStackFrameAlloc;
            const bool after_return = in_range(v - 8) && memory.load32(v - 8) == kReturnJump;
            if (frame || after_return) {
                add_function_start(v, kReasonDataSection);
            }
        }
    }
}

FunctionAnalysis Analyzer::explore(uint32_t entry, uint64_t max_function_instructions) const {
    FunctionAnalysis function;
    function.entry = entry;
    std::deque<uint32_t> work{entry};
    std::unordered_set<uint32_t> queued{entry};
    auto queue = [&](uint32_t address) {
        if (queued.insert(address).second) {
            work.push_back(address);
        }
    };

    while (!work.empty()) {
        const uint32_t block = work.front();
        work.pop_front();
        if (!in_code(block)) {
            continue;
        }
        if (function.blocks.insert(block).second) {
            ++function.block_count;
        }
        // A block can start inside a stretch already walked: if the walk from 0x100 ran through
        // 0x110 and a branch then targets 0x110, that address is recorded as a block but not
        // walked again.
        if (function.instructions.count(block) != 0) {
            continue;
        }
        for (uint32_t x = block; in_code(x);) {
            if (function.instructions.size() >= max_function_instructions) {
                function.truncated = true;
                return function;
            }
            // A walk never runs into another function, but a block that
            // itself begins at another function's start is walked.
            if (function.instructions.count(x) != 0 || (x != entry && x != block && starts.count(x) != 0)) {
                break;
            }
            function.instructions.insert(x);
            const DecodedInstruction insn = decode_allegrex(memory.load32(x));
            if (insn.op == AllegrexOp::VfpuUnrecognized || insn.op == AllegrexOp::Unrecognized) {
                ++function.unrecognized_count;
            }
            if (is_conditional_branch(insn.op)) {
                const uint32_t target = branch_target(x, insn);
                if (in_range(target)) {
                    queue(target);
                }
                if (in_range(x + 8)) {
                    queue(x + 8);
                }
                break;
            }
            if (insn.op == AllegrexOp::J) {
                const uint32_t target = jump_target(x, insn);
                if (in_range(target)) {
                    // A jump to another function's start is recorded as a call and not followed. A
                    // jump to the function's own entry is a loop, and queue ignores it because the
                    // entry was queued at the beginning.
                    if (target != entry && starts.count(target) != 0) {
                        function.call_targets.insert(target);
                    } else {
                        queue(target);
                    }
                }
                break;
            }
            if (insn.op == AllegrexOp::Jal) {
                const uint32_t target = jump_target(x, insn);
                if (in_range(target)) {
                    function.call_targets.insert(target);
                }
                if (in_range(x + 8)) {
                    queue(x + 8);
                }
                break;
            }
            if (insn.op == AllegrexOp::Jalr) {
                function.indirect_call_sites.insert(x);
                if (in_range(x + 8)) {
                    queue(x + 8);
                }
                break;
            }
            // A jr has no successor that can be read from the instruction, so code reached only
            // through a jump table does not appear in the function.
            if (insn.op == AllegrexOp::Jr || x > std::numeric_limits<uint32_t>::max() - 4) {
                break;
            }
            x += 4;
        }
    }
    return function;
}

void Analyzer::explore_all(uint64_t max_function_instructions) {
    result.functions.reserve(starts.size());
    std::unordered_map<uint32_t, size_t> block_owner;
    for (const auto& [entry, reason] : starts) {
        FunctionAnalysis function = explore(entry, max_function_instructions);
        result.code_addresses.insert(function.instructions.begin(), function.instructions.end());
        const size_t index = result.functions.size();
        for (const uint32_t block : function.blocks) {
            // A block found in three functions adds 2 here: the first function to contain it owns
            // it, and each later one counts once.
            if (!block_owner.emplace(block, index).second) {
                ++result.shared_block_count;
            }
            result.block_starts.insert(block);
        }
        result.functions.push_back(std::move(function));
    }
}

}  // namespace

bool is_executable_address(const std::vector<ExecutableRange>& ranges, uint32_t address) {
    return is_aligned(address) && in_range(ranges, address);
}

ProgramAnalysis analyze_program(const Elf32Image& image, const GuestMemory& memory, uint32_t load_base,
                                uint64_t max_function_instructions,
                                const std::vector<ExecutableRange>& extra_code_ranges) {
    ProgramAnalysis result;
    Analyzer analyzer(image, memory, load_base, result);
    analyzer.collect_ranges(extra_code_ranges);
    analyzer.collect_starts();
    analyzer.explore_all(max_function_instructions);
    return result;
}

}  // namespace ambrel
