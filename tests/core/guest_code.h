// Guest code for the core's tests: instruction encoders and a small assembler
// with labels that writes its words into guest memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/guest_memory.h"

namespace ambrel::guest_code {

// Register numbers as they go into the instruction fields. The enum is unscoped so that its names
// convert to the encoders' uint32_t parameters without a cast.
enum Reg : uint32_t {
    zero = 0, v0 = 2, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, s0 = 16, s1 = 17, s2 = 18,
    t9 = 25, gp = 28, sp = 29, ra = 31,
};

// The mask keeps the sign bits of a negative immediate out of the upper fields: addiu(sp, sp, -16)
// gives 0x27BDFFF0.
constexpr uint32_t i_type(uint32_t opcode, uint32_t rs, uint32_t rt, int32_t imm) {
    return (opcode << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
// Opcode and shift amount stay 0, so jr(ra) is 31 << 21 | 8 = 0x03E00008.
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}
constexpr uint32_t kNop = 0;
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, imm); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0x21); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(15, 0, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(13, rs, rt, imm); }
constexpr uint32_t lw(uint32_t rt, int32_t offset, uint32_t base) { return i_type(35, base, rt, offset); }
constexpr uint32_t jr(uint32_t rs) { return r_type(rs, 0, 0, 8); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r_type(rs, 0, rd, 9); }
// The branch encoders leave the offset at 0; Assembler::branch notes the label and write() fills
// the field.
constexpr uint32_t beq(uint32_t rs, uint32_t rt) { return i_type(4, rs, rt, 0); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt) { return i_type(5, rs, rt, 0); }
constexpr uint32_t bgtz(uint32_t rs) { return i_type(7, rs, 0, 0); }
constexpr uint32_t beql(uint32_t rs, uint32_t rt) { return i_type(20, rs, rt, 0); }
constexpr uint32_t bnel(uint32_t rs, uint32_t rt) { return i_type(21, rs, rt, 0); }
constexpr uint32_t kJ = 2;
constexpr uint32_t kJal = 3;
// Holds word address bits 2 to 27 of the target: 0x08804000 becomes 0x0E201000. The top four bits
// come from where the jump stands.
constexpr uint32_t jal(uint32_t target) { return (kJal << 26) | ((target >> 2) & 0x3FFFFFF); }

// Guest code with labels; branch offsets and jump targets are filled in when
// the code is written to memory.
class Assembler {
public:
    explicit Assembler(uint32_t origin) : origin(origin) {}

    uint32_t here() const { return origin + 4 * static_cast<uint32_t>(words.size()); }
    // Throws std::out_of_range for a label that has not been set yet.
    uint32_t at(const std::string& name) const { return labels.at(name); }
    // A label may be set after the code that refers to it, as references are resolved in write().
    // Setting a name again moves it.
    void label(const std::string& name) { labels[name] = here(); }
    void emit(uint32_t word) { words.push_back(word); }
    // Adds the branch word alone; the caller emits the instruction for the delay slot.
    void branch(uint32_t word, const std::string& target) {
        fixups.push_back({words.size(), target, false});
        words.push_back(word);
    }
    void jump(uint32_t opcode, const std::string& target) {
        fixups.push_back({words.size(), target, true});
        words.push_back(opcode << 26);
    }
    // lui and ori of a label's address into a register.
    void load_address(uint32_t rt, const std::string& target) {
        // The index is that of the lui, and write() patches the word after it as well, so the ori
        // must follow directly.
        fixups.push_back({words.size(), target, false, true});
        words.push_back(lui(rt, 0));
        words.push_back(ori(rt, rt, 0));
    }

    void write(GuestMemory& memory) const {
        // Patching a copy leaves the zero fields in words intact, so the same code can be written
        // more than once. An unknown label throws before anything is stored.
        std::vector<uint32_t> out = words;
        for (const Fixup& f : fixups) {
            const uint32_t target = labels.at(f.label);
            const uint32_t pc = origin + 4 * static_cast<uint32_t>(f.index);
            if (f.address) {
                out[f.index] |= target >> 16;
                // ori does not sign-extend, so the halves need no carry: 0x0880ABCD splits into
                // 0x0880 and 0xABCD.
                out[f.index + 1] |= target & 0xFFFF;
            } else if (f.jump) {
                out[f.index] |= (target >> 2) & 0x3FFFFFF;
            } else {
                // Offsets count words from the delay slot. A branch at index 3 to index 1 gives (4
                // - 16) >> 2, masked to 0xFFFD, which is -3. The target must lie within the signed
                // 16-bit range.
                out[f.index] |= ((target - (pc + 4)) >> 2) & 0xFFFF;
            }
        }
        for (size_t i = 0; i < out.size(); ++i) {
            memory.store32(origin + 4 * static_cast<uint32_t>(i), out[i]);
        }
    }

private:
    struct Fixup {
        size_t index;
        std::string label;
        bool jump;
        // With jump and address both false the entry is a branch.
        bool address = false;
    };
    uint32_t origin;
    std::vector<uint32_t> words;
    std::vector<Fixup> fixups;
    std::map<std::string, uint32_t> labels;
};

}  // namespace ambrel::guest_code
