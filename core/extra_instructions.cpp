/*
 * Decodes and runs a set of rare instruction words, chiefly VFPU ones, on the register context and
 * guest memory. A word is first mapped to a form number, which then indexes the name table and the
 * first-use mask and selects the handler, so these must agree on the numbering. Most VFPU handlers
 * read their sources through the prefix-aware reader into local arrays, compute there and write
 * back through the destination prefix, so overlapping source and destination registers do no harm.
 * The quad transfers and control register moves use the plain accessors instead.
 */
#include "core/extra_instructions.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/allegrex_context.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "core/vfpu.h"

namespace ambrel {

namespace {

// Position 0 is the empty name for words that are no form; the rest must follow the numbers
// extra_instruction_index returns.
constexpr std::array<std::string_view, kExtraInstructionForms + 1> kFormNames = {
    "",      "ll",    "sc",    "lvl.q", "lvr.q", "svl.q", "svr.q",  "vsbn",
    "vdet",  "vwbn",  "vrnds", "vsbz",  "vlgb",  "vi2c",  "vi2us",  "vsrt1",
    "vsrt2", "vsrt3", "vsrt4", "vbfy2", "vmfvc", "vmtvc", "vt4444", "vt5551",
};

// Bit k is set once form k has been announced. Translated code may reach the
// routine from more than one host thread, so the mark is a test-and-set.
std::atomic<uint32_t> g_first_use{0};

void announce_first_use(uint32_t k, uint32_t pc, uint32_t word) {
    const uint32_t bit = 1u << k;
    // fetch_or returns the mask from before, so only the thread that first sets the bit goes on to
    // print. Relaxed order is enough because the mask guards no other data.
    if (g_first_use.fetch_or(bit, std::memory_order_relaxed) & bit) return;
    const std::string_view name = kFormNames[k];
    std::fprintf(stderr,
                 "[instruction] first use of %.*s (0x%08X) at 0x%08X: UNVERIFIED, not yet exercised "
                 "by a real game; check the result and update docs/INSTRUCTION_COVERAGE.md\n",
                 static_cast<int>(name.size()), name.data(), word, pc);
    std::fflush(stderr);
}

uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }
float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }

// Word access by the fast-view rule: RAM directly when the whole word lies
// inside it, the slow path for everything else and for watched stores.
class WordAccess {
public:
    // The view is copied here, so a later change to its limits or to forced slow stores goes
    // unseen; an accessor is therefore built anew for each instruction.
    explicit WordAccess(GuestMemory& memory) : memory(memory), view(memory.fast_view()) {}

    uint32_t load(uint32_t address) const {
        const uint32_t offset = (address & kGuestAddressMask) - kRamBase;
        if (offset <= view.limit32) {
            uint32_t value;
            std::memcpy(&value, view.ram_base + offset, 4);
            return value;
        }
        // The slow path receives the address as given, before masking.
        return memory.aot_load32_slow(address);
    }

    void store(uint32_t address, uint32_t value) const {
        const uint32_t offset = (address & kGuestAddressMask) - kRamBase;
        if (offset <= view.limit32 && !view.force_slow_stores) {
            std::memcpy(view.ram_base + offset, &value, 4);
            return;
        }
        memory.aot_store32_slow(address, value);
    }

private:
    GuestMemory& memory;
    AotFastView view;
};

// The operand fields of a VFPU word.
struct VfpuOperands {
    uint32_t vd, vs, vt, n;

    // Bits 15 and 7 together encode n - 1: both clear give 1, bit 7 alone 2, bit 15 alone 3, both
    // 4.
    explicit VfpuOperands(uint32_t word)
        : vd(word & 0x7F),
          vs((word >> 8) & 0x7F),
          vt((word >> 16) & 0x7F),
          n(1 + ((word >> 15) & 1) * 2 + ((word >> 7) & 1)) {}
};

// A NaN operand yields the other one; two NaNs yield a NaN.
float nan_min(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}
float nan_max(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

// Keeps the top four bits of each byte, in the same byte order: 0x80FF4020 becomes 0x8F42.
uint32_t pack_4444(uint32_t w) {
    return ((w >> 16) & 0xF000) | ((w >> 12) & 0x0F00) | ((w >> 8) & 0x00F0) | ((w & 0xFF) >> 4);
}
// Keeps the top bit of the highest byte and the top five bits of the others: 0x80FF4020 becomes
// 0xFD04.
uint32_t pack_5551(uint32_t w) {
    return ((w >> 16) & 0x8000) | ((w >> 9) & 0x7C00) | ((w >> 6) & 0x03E0) | ((w & 0xFF) >> 3);
}

// Packs pairs of source words into halves of (n + 1) / 2 result words.
template <typename Pack>
void write_packed_pairs(AllegrexContext& ctx, const VfpuOperands& v, const float* s, Pack pack) {
    float out[4] = {};
    const uint32_t count = (v.n + 1) / 2;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t word = pack(bits_of(s[2 * k]));
        // The first word of a pair takes the low half. An odd n leaves the last upper half zero: n
        // = 3 gives two words, the second holding only s[2].
        if (2 * k + 1 < v.n) word |= pack(bits_of(s[2 * k + 1])) << 16;
        out[k] = float_of(word);
    }
    ctx.write_vfpu_vector_with_destination_prefix(out, v.vd, count);
}

// lvl.q, lvr.q, svl.q, svr.q: the part of a quad register that lies on one
// side of an unaligned address.
void execute_quad_half(uint32_t k, const WordAccess& access, AllegrexContext& ctx, uint32_t word) {
    const uint32_t rs = (word >> 21) & 0x1F;
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF)));
    // The two low immediate bits are not displacement: bit 0 is the high bit of the register
    // number, and bit 1 tells the left form from the right one.
    const uint32_t a = ctx.gpr[rs] + (simm & ~3u);
    const uint32_t j = (a >> 2) & 3;
    const uint32_t r = ((word >> 16) & 0x1F) | ((word & 1) << 5);
    float e[4];
    // Read first because a load replaces only some elements; the others are written back as they
    // were.
    ctx.read_vfpu_vector(e, r, 4);
    switch (k) {
    case 3:
        // Walks down to the start of the 16-byte block, filling from the top element. For a =
        // 0x1008, j is 2: e[3], e[2] and e[1] come from 0x1008, 0x1004 and 0x1000, and e[0] stays.
        for (uint32_t i = 0; i <= j; ++i) e[3 - i] = float_of(access.load(a - 4 * i));
        ctx.write_vfpu_vector(e, r, 4);
        break;
    case 4:
        // Walks up to the end of the block, filling from e[0]. A quad at 0x1008 gets e[0] and e[1]
        // here from 0x1008 and 0x100C; form 3 at 0x1014, the address of its last word, supplies
        // e[3] and e[2].
        for (uint32_t i = 0; i <= 3 - j; ++i) e[i] = float_of(access.load(a + 4 * i));
        ctx.write_vfpu_vector(e, r, 4);
        break;
    case 5:
        // The stores walk the same addresses as the loads and leave the register unchanged.
        for (uint32_t i = 0; i <= j; ++i) access.store(a - 4 * i, bits_of(e[3 - i]));
        break;
    default:
        for (uint32_t i = 0; i <= 3 - j; ++i) access.store(a + 4 * i, bits_of(e[i]));
        break;
    }
}

void execute_vsbn(AllegrexContext& ctx, const VfpuOperands& v) {
    float s[4] = {};
    float t[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    ctx.read_vfpu_vector_with_source_prefix(t, v.vt, v.n, kVfpuPrefixT);
    const uint32_t u = bits_of(s[0]);
    const uint32_t exponent = (u >> 23) & 0xFF;
    // Zeros, denormals, infinities and NaNs keep their bits; a new exponent would turn them into
    // unrelated numbers.
    if (exponent != 0 && exponent != 255) {
        // The constant adds the bias of 127 within the exponent field. An integer 3 in t[0] gives
        // exponent 130, so 1.5 and 6.0 both become 12.0: the old exponent is replaced, not added
        // to. The mask drops a carry into the sign bit.
        const uint32_t scaled = ((bits_of(t[0]) << 23) + 0x3F800000u) & 0x7F800000u;
        s[0] = float_of((u & 0x807FFFFFu) | scaled);
    }
    ctx.write_vfpu_vector_with_destination_prefix(s, v.vd, v.n);
}

void execute_vdet(AllegrexContext& ctx, const VfpuOperands& v) {
    float s[4] = {};
    float t[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    ctx.read_vfpu_vector_with_source_prefix(t, v.vt, v.n, kVfpuPrefixT);
    // For s = (1, 2) and t = (3, 4) the result is 4 - 6 = -2.
    const float left = s[0] * t[1];
    const float right = s[1] * t[0];
    // The destination prefix is applied by hand to the single result: its low two bits choose the
    // saturation and bit 8 suppresses the write. The prefixes are reset even when the write is
    // suppressed, so they do not carry over to the next instruction.
    const uint32_t d = ctx.vfpu_ctrl[kVfpuPrefixD];
    const float x = vfpu_saturate(left - right, d & 3);
    if ((d & 0x100) == 0) ctx.write_vfpu_vector(&x, v.vd, 1);
    reset_vfpu_prefixes(ctx);
}

void execute_vwbn(AllegrexContext& ctx, const VfpuOperands& v, uint32_t word) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    const uint32_t e = (word >> 16) & 0xFF;
    const uint32_t u = bits_of(s[0]);
    const uint32_t x = (u >> 23) & 0xFF;
    if (x == 0 || x == 255) {
        // The exponent is only ORed in: an exponent of 255 stays 255, while a zero exponent
        // becomes e. Sign and fraction are kept.
        s[0] = float_of(u | (e << 23));
    } else {
        uint32_t m = (u & 0x7FFFFF) | 0x800000;
        // With the implied leading one made explicit, the mantissa is shifted to fit exponent e,
        // by a count taken modulo 16. Bits pushed above the fraction are dropped, which wraps the
        // value: 5.5 (x = 129) with e = 127 shifts 0xB00000 left by 2, keeps 0x400000 and yields
        // 1.5.
        m = e > x ? m >> ((e - x) & 15) : m << ((x - e) & 15);
        s[0] = float_of((u & 0x80000000u) | (m & 0x7FFFFF) | (e << 23));
    }
    ctx.write_vfpu_vector_with_destination_prefix(s, v.vd, v.n);
}

void execute_vrnds(AllegrexContext& ctx, uint32_t word) {
    float value[4] = {};
    // The source register sits in the low seven bits here, where VfpuOperands has vd, so the word
    // is decoded directly.
    ctx.read_vfpu_vector(value, word & 0x7F, 1);
    ctx.apply_vfpu_source_prefix(value, 1, kVfpuPrefixS);
    const uint32_t c = bits_of(value[0]);
    // All four state words derive from the one seed, so equal seeds give equal states.
    ctx.vfpu_ctrl[kVfpuRng0 + 0] = c ^ 0x9E3779B9u;
    ctx.vfpu_ctrl[kVfpuRng0 + 1] = c * 0x85EBCA6Bu + 0x243F6A88u;
    ctx.vfpu_ctrl[kVfpuRng0 + 2] = ~c;
    ctx.vfpu_ctrl[kVfpuRng0 + 3] = c + 0xB7E15162u;
    reset_vfpu_prefixes(ctx);
}

void execute_vsbz(AllegrexContext& ctx, const VfpuOperands& v) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    const uint32_t u = bits_of(s[0]);
    // Setting the exponent to 127 and clearing the sign brings the value into the range from 1 up
    // to 2: -6.0 becomes 1.5. Infinity has a zero fraction and becomes 1.0; zeros, denormals and
    // NaNs pass through.
    if (((u >> 23) & 0xFF) != 0 && !std::isnan(s[0])) {
        s[0] = float_of((u & 0x7FFFFF) | 0x3F800000u);
    }
    ctx.write_vfpu_vector_with_destination_prefix(s, v.vd, v.n);
}

void execute_vlgb(AllegrexContext& ctx, const VfpuOperands& v) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    const uint32_t x = (bits_of(s[0]) >> 23) & 0xFF;
    // The result is the unbiased exponent as a float: 10.0 has exponent 130 and gives 3.0. Zeros
    // and denormals give minus infinity; infinities and NaNs pass through.
    if (x == 0) {
        s[0] = float_of(0xFF800000u);
    } else if (x != 255) {
        s[0] = static_cast<float>(static_cast<int32_t>(x) - 127);
    }
    ctx.write_vfpu_vector_with_destination_prefix(s, v.vd, v.n);
}

void execute_vi2c(AllegrexContext& ctx, const VfpuOperands& v) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    uint32_t result = 0;
    // Takes the top byte of each word, element 0 lowest: 0x12345678 and 0x9ABCDEF0 give
    // 0x00009A12.
    for (uint32_t i = 0; i < v.n; ++i) result |= (bits_of(s[i]) >> 24) << (8 * i);
    const float out = float_of(result);
    ctx.write_vfpu_vector_with_destination_prefix(&out, v.vd, 1);
}

void execute_vi2us(AllegrexContext& ctx, const VfpuOperands& v) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    write_packed_pairs(ctx, v, s, [](uint32_t w) {
        const int32_t value = static_cast<int32_t>(w);
        // Negative values clamp to 0. Dropping the low 15 bits of a positive one leaves 16
        // significant bits: 0x7FFFFFFF gives 0xFFFF.
        return value > 0 ? static_cast<uint32_t>(value) >> 15 : 0u;
    });
}

void execute_vsrt(AllegrexContext& ctx, const VfpuOperands& v, uint32_t k) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    float r[4];
    // Each form is one round of two independent compare-and-swap steps, not a full sort. Forms 15
    // and 17 pair neighbours, 16 and 18 the outer and the inner elements; the first two put the
    // smaller value first, the last two the larger. From (4, 1, 3, 2), form 15 makes (1, 4, 2, 3)
    // and form 16 makes (2, 1, 3, 4).
    switch (k) {
    case 15:
        r[0] = nan_min(s[0], s[1]);
        r[1] = nan_max(s[0], s[1]);
        r[2] = nan_min(s[2], s[3]);
        r[3] = nan_max(s[2], s[3]);
        break;
    case 16:
        r[0] = nan_min(s[0], s[3]);
        r[1] = nan_min(s[1], s[2]);
        r[2] = nan_max(s[1], s[2]);
        r[3] = nan_max(s[0], s[3]);
        break;
    case 17:
        r[0] = nan_max(s[0], s[1]);
        r[1] = nan_min(s[0], s[1]);
        r[2] = nan_max(s[2], s[3]);
        r[3] = nan_min(s[2], s[3]);
        break;
    default:
        r[0] = nan_max(s[0], s[3]);
        r[1] = nan_max(s[1], s[2]);
        r[2] = nan_min(s[1], s[2]);
        r[3] = nan_min(s[0], s[3]);
        break;
    }
    ctx.write_vfpu_vector_with_destination_prefix(r, v.vd, v.n);
}

void execute_vbfy2(AllegrexContext& ctx, const VfpuOperands& v) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    // For example, (1, 2, 3, 4) gives (4, 6, -2, -2).
    const float r[4] = {s[0] + s[2], s[1] + s[3], s[0] - s[2], s[1] - s[3]};
    ctx.write_vfpu_vector_with_destination_prefix(r, v.vd, v.n);
}

void execute_vmfvc(AllegrexContext& ctx, uint32_t word) {
    const uint32_t c = (word >> 8) & 0x7F;
    // Raw bits move without numeric conversion; numbers above 15 read as zero.
    const float value = float_of(c <= 15 ? ctx.vfpu_ctrl[c] : 0u);
    ctx.write_vfpu_vector(&value, word & 0x7F, 1);
}

void execute_vmtvc(AllegrexContext& ctx, uint32_t word) {
    const uint32_t c = word & 0x7F;
    // Writes to numbers above 15 are ignored, which also keeps the index within the range used for
    // reads.
    if (c > 15) return;
    float value;
    ctx.read_vfpu_vector(&value, (word >> 8) & 0x7F, 1);
    // No prefix reset follows, since it could wipe a prefix just written by this move.
    ctx.vfpu_ctrl[c] = bits_of(value);
}

void execute_colour_pack(AllegrexContext& ctx, const VfpuOperands& v, uint32_t k) {
    float s[4] = {};
    ctx.read_vfpu_vector_with_source_prefix(s, v.vs, v.n, kVfpuPrefixS);
    if (k == 22) {
        write_packed_pairs(ctx, v, s, pack_4444);
    } else {
        write_packed_pairs(ctx, v, s, pack_5551);
    }
}

}  // namespace

uint8_t extra_instruction_index(uint32_t word) {
    const uint32_t opcode = word >> 26;
    const uint32_t c = (word >> 21) & 0x1F;
    const uint32_t d = (word >> 16) & 0x1F;
    const uint32_t f = (word >> 23) & 0x7;
    switch (opcode) {
    case 48: return 1;
    case 56: return 2;
    // Bit 1 separates left from right; execute_quad_half masks it out of the displacement.
    case 53: return (word & 2) ? 4 : 3;
    case 61: return (word & 2) ? 6 : 5;
    case 24: return f == 2 ? 7 : 0;
    case 25: return f == 6 ? 8 : 0;
    case 52:
        // Only bits 24 and 25 are tested, because bits 16 to 23 hold the exponent that
        // execute_vwbn reads. Every c from 24 to 31 is thus the same form.
        if (c >= 24) return 9;
        if (c == 1) {
            switch (d) {
            case 0: return 10;
            case 22: return 11;
            case 23: return 12;
            case 29: return 13;
            case 30: return 14;
            default: return 0;
            }
        }
        if (c == 2) {
            switch (d) {
            case 0: return 15;
            case 1: return 16;
            case 8: return 17;
            case 9: return 18;
            case 3: return 19;
            case 16: return 20;
            case 17: return 21;
            case 25: return 22;
            case 26: return 23;
            default: return 0;
            }
        }
        return 0;
    default: return 0;
    }
}

std::string_view extra_instruction_name(uint32_t word) {
    return kFormNames[extra_instruction_index(word)];
}

void execute_extra_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    const uint32_t k = extra_instruction_index(word);
    // Past this check k is 1 to 23, so the shift in announce_first_use stays within its 32-bit
    // mask.
    if (k == 0) throw Error("execute_extra_instruction: not an extra instruction");
    announce_first_use(k, pc, word);

    const VfpuOperands v(word);
    switch (k) {
    case 1:
    case 2: {
        const WordAccess access(runtime.memory);
        const uint32_t rs = (word >> 21) & 0x1F;
        const uint32_t rt = (word >> 16) & 0x1F;
        const uint32_t simm =
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF)));
        const uint32_t address = ctx.gpr[rs] + simm;
        if (k == 1) {
            const uint32_t value = access.load(address);
            // The load runs even when the target is register 0; only the register write is
            // dropped.
            if (rt != 0) ctx.gpr[rt] = value;
        } else {
            // The store is unconditional: no reservation from form 1 is checked, and rt reports
            // success each time. It must come first, because rt also holds the value to store.
            access.store(address, ctx.gpr[rt]);
            if (rt != 0) ctx.gpr[rt] = 1;
        }
        return;
    }
    case 3:
    case 4:
    case 5:
    case 6: execute_quad_half(k, WordAccess(runtime.memory), ctx, word); return;
    case 7: execute_vsbn(ctx, v); return;
    case 8: execute_vdet(ctx, v); return;
    case 9: execute_vwbn(ctx, v, word); return;
    case 10: execute_vrnds(ctx, word); return;
    case 11: execute_vsbz(ctx, v); return;
    case 12: execute_vlgb(ctx, v); return;
    case 13: execute_vi2c(ctx, v); return;
    case 14: execute_vi2us(ctx, v); return;
    case 15:
    case 16:
    case 17:
    case 18: execute_vsrt(ctx, v, k); return;
    case 19: execute_vbfy2(ctx, v); return;
    case 20: execute_vmfvc(ctx, word); return;
    case 21: execute_vmtvc(ctx, word); return;
    // Forms 22 and 23 end up here.
    default: execute_colour_pack(ctx, v, k); return;
    }
}

}  // namespace ambrel
