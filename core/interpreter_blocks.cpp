#include "core/interpreter_blocks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/decoder.h"
#include "core/error.h"
#include "core/extra_instructions.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "core/semantics.h"
#include "core/vfpu.h"
#include "core/vfpu_dot.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace ambrel::interpreter_engine {

namespace {

using Op = AllegrexOp;

constexpr uint32_t kFpuConditionBit = 1u << 23;

// Words per block, a branch's delay slot included. Real code averages a few
// instructions between branches; the bound keeps a slot of the cache small.
constexpr uint32_t kMaxBlockWords = 32;
constexpr uint32_t kBlockSlotBits = 13;
constexpr uint32_t kBlockSlots = 1u << kBlockSlotBits;
// Decoding depends on the word alone, so a slot is reused only when it holds
// the very word just fetched.
constexpr uint32_t kDecodeCacheSlots = 8192;
constexpr uint32_t kMaxRamSize = 0x4000000;
// The code map holds a bit for each byte of RAM that a block was decoded
// from, and 8 bytes more, so that the test of a store is one 64-bit window
// shifted and masked by the store's own width, wherever the store lands.
constexpr uint32_t kCodeMapBytes = kMaxRamSize / 8 + 8;
static_assert(std::endian::native == std::endian::little, "the code map is read as little-endian windows");

inline uint32_t ram_offset(uint32_t address) { return (address & kGuestAddressMask) - kRamBase; }

// ---- branches

// A branch or jump worked out from the registers before anything is written.
struct BranchOutcome {
    bool taken;
    bool likely;
    uint32_t target;
    uint32_t link;  // register given pc + 8; 0 for none
};

// near: the target of a conditional branch; far: that of j and jal.
inline BranchOutcome resolve_branch(const AllegrexContext& ctx, Op op, uint32_t rs, uint32_t rt,
                                    uint32_t near, uint32_t far, uint32_t word, uint32_t rd) {
    const int32_t s = static_cast<int32_t>(rs);
    const bool fpu_true = (ctx.fcr31 & kFpuConditionBit) != 0;
    const bool vfpu_true = ((ctx.vfpu_ctrl[kVfpuCc] >> ((word >> 18) & 7)) & 1) != 0;
    switch (op) {
    case Op::Beq: return {rs == rt, false, near, 0};
    case Op::Bne: return {rs != rt, false, near, 0};
    case Op::Beql: return {rs == rt, true, near, 0};
    case Op::Bnel: return {rs != rt, true, near, 0};
    case Op::Blez: return {s <= 0, false, near, 0};
    case Op::Bgtz: return {s > 0, false, near, 0};
    case Op::Blezl: return {s <= 0, true, near, 0};
    case Op::Bgtzl: return {s > 0, true, near, 0};
    case Op::Bltz: return {s < 0, false, near, 0};
    case Op::Bgez: return {s >= 0, false, near, 0};
    case Op::Bltzl: return {s < 0, true, near, 0};
    case Op::Bgezl: return {s >= 0, true, near, 0};
    case Op::Bltzal: return {s < 0, false, near, 31};
    case Op::Bgezal: return {s >= 0, false, near, 31};
    case Op::Bltzall: return {s < 0, true, near, 31};
    case Op::Bgezall: return {s >= 0, true, near, 31};
    case Op::J: return {true, false, far, 0};
    case Op::Jal: return {true, false, far, 31};
    case Op::Jr: return {true, false, rs, 0};
    case Op::Jalr: return {true, false, rs, rd != 0 ? rd : 31};
    case Op::Bc1f: return {!fpu_true, false, near, 0};
    case Op::Bc1t: return {fpu_true, false, near, 0};
    case Op::Bc1fl: return {!fpu_true, true, near, 0};
    case Op::Bc1tl: return {fpu_true, true, near, 0};
    case Op::Bvf: return {!vfpu_true, false, near, 0};
    case Op::Bvt: return {vfpu_true, false, near, 0};
    case Op::Bvfl: return {!vfpu_true, true, near, 0};
    case Op::Bvtl: return {vfpu_true, true, near, 0};
    default: break;
    }
    // has_delay_slot covers exactly the kinds above.
    return {false, false, near, 0};
}

inline uint32_t near_target(uint32_t pc, uint16_t imm) {
    return pc + 4 + (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(imm))) << 2);
}

inline uint32_t far_target(uint32_t pc, uint32_t target) { return ((pc + 4) & 0xF0000000u) | (target << 2); }

// After an instruction in a delay slot was reported and the runtime's hook
// took it over (code may now serve that part of guest memory), going on at
// the delay slot would run it as straight-line code and lose the branch.
// Nothing of the delay-slot instruction has run and the branch's link write
// is undone, so the branch can run again from the same state: the
// dispatcher continues at the branch, and the branch and its delay slot take
// effect once, followed by the target or the fall-through.
InterpreterExit after_delay_slot_report(Runtime& runtime, AllegrexContext& ctx, uint32_t branch_pc,
                                        uint32_t link, uint32_t saved_link) {
    if (runtime.stopped()) {
        return InterpreterExit::Stopped;
    }
    if (link != 0) {
        ctx.gpr[link] = saved_link;
    }
    ctx.pc = branch_pc;
    return InterpreterExit::BackToDispatcher;
}

// Stores of these kinds may change guest code.
bool writes_memory(Op op) {
    switch (op) {
    case Op::Sb:
    case Op::Sh:
    case Op::Sw:
    case Op::Swl:
    case Op::Swr:
    case Op::Swc1:
    case Op::SvS:
    case Op::SvQ:
    case Op::Extra: return true;
    default: return false;
    }
}

// ---- blocks

// The handlers, in the order of the labels of execute_blocks.
enum Kind : uint8_t {
    kNop, kFallback, kEndFall, kEndBranch,
    kAddiu, kSlti, kSltiu, kAndi, kOri, kXori, kLui,
    kAdd, kSub, kAddu, kSubu, kAnd, kOr, kXor, kNor, kSlt, kSltu, kMax, kMin, kMovz, kMovn,
    kSll, kSrl, kSra, kRotr, kSllv, kSrlv, kSrav, kRotrv,
    kClz, kClo, kExt, kIns, kSeb, kSeh, kBitrev, kWsbh, kWsbw,
    kMfhi, kMflo, kMthi, kMtlo, kMult, kMultu, kMadd, kMaddu, kMsub, kMsubu, kDiv, kDivu,
    kLb, kLbu, kLh, kLhu, kLw, kLwc1, kSb, kSh, kSw, kSwc1, kSwl, kSwr,
    kMfc1, kMtc1, kCfc1, kCtc1,
    kAddS, kSubS, kMulS, kDivS, kSqrtS, kAbsS, kMovS, kNegS, kFloatToWord, kCvtSW, kCCondS,
    kLvS, kSvS, kLvQ, kSvQ, kLvQColumn, kSvQColumn, kLvQMatrix, kVadd, kVsub, kVmul, kVdiv, kVscl, kVdot,
    kMfv, kMtv, kVpfx, kVflush, kVmov, kVabs, kVneg, kVconst, kVcrsT, kVmmul, kVtfm, kVfpuContext,
    kBeq, kBne, kBlez, kBgtz, kBltz, kBgez, kJ, kJal, kJr, kJalr, kBc1f, kBc1t, kBc1fl, kBc1tl, kBranch,
    kKindCount
};

enum OpFlags : uint8_t {
    kInDelaySlot = 1,
    // Run by the plain executor and may store: what it stored is tested
    // against the code map as the stores of the blocks are.
    kMayWrite = 2,
    // A quad operation whose vectors each lie in four consecutive storage
    // slots (columns, not rows): they move and compute as whole vectors.
    kColumns = 4,
    // A per-lane VFPU operation right after prefixes of the same block: the
    // prefix form imm of its block stands for them.
    kPrefixed = 8,
    // A VFPU operation that finds the prefixes at rest, since one before it
    // in its block left them so and nothing between touched them.
    kAtRest = 16,
};

// The prefixes that a per-lane operation finds when the vpfx instructions
// right before it in its block set them, worked out when the block is
// built: lane i of source k is the bits of storage index source[k][i],
// and-ed with keep[k][i] and xor-ed with flip[k][i]. Used only while the
// prefix registers hold exactly s, t and d.
struct PrefixForm {
    uint32_t keep[2][4];
    uint32_t flip[2][4];
    uint32_t s;
    uint32_t t;
    uint32_t d;
    uint8_t source[2][4];
    // Source k (its lanes in four consecutive storage slots), the result:
    // a quad that moves as one vector.
    bool column_source[2];
    bool column_result;
};

// Prefixed operations per block that get a form; more run through the
// general path.
constexpr uint32_t kPrefixForms = 4;

struct BlockOp {
    const void* handler;
    uint32_t pc;     // the end operations: the address after the block
    uint32_t word;
    uint32_t imm;    // extended immediate, branch target, mask or shift
    uint8_t rd;
    uint8_t rs;
    uint8_t rt;
    uint8_t sa;
    uint8_t count;   // instructions of the block counted once this one ran
    uint8_t flags;
    uint8_t op;      // the AllegrexOp of branches and of the plain executor's kinds
    uint8_t kind;
    // Bytes from this operation to its VFPU lanes and back to the start of
    // its block, so that neither handlers nor the way to the next block
    // keep the block's address.
    int16_t lanes_at;
    int16_t block_at;
};
static_assert(sizeof(BlockOp) == 32);

// Plain data, so that the cache can come zero-filled from the host: start 0
// (never a RAM address) marks an empty slot.
struct Block {
    uint32_t start;
    uint32_t words;
    // Top-of-loop tests the block stands for: its instructions, a branch and
    // its delay slot counting as one.
    uint32_t steps;
    uint32_t registered_start;  // a function is registered at start
    uint64_t generation;
    uint64_t checked;  // epoch at which the words were last seen in memory
    // The successors last taken: [0] branch target, [1] fall-through, [2]
    // where the run went on after registered code that this block reached.
    Block* link[3];
    // A successor found to be registered code, under the registration epoch
    // it was found in, so that a loop around an import call reaches the
    // call without looking the address up again; pc 0 is never one. One
    // for each link, so that any exit the top of the loop is reached from
    // has its own.
    uint32_t registered_link[3];
    uint64_t registered_epoch;
    BlockOp ops[kMaxBlockWords + 1];
    // The words decoded, side by side, to be compared with memory at once:
    // a block is checked again on every entry to the interpreter.
    uint32_t code[kMaxBlockWords];
    // Storage indices of the VFPU operands of operation k: lanes of the first
    // source (or of the register loaded or stored), of the second, of the result.
    uint8_t lanes[kMaxBlockWords][12];
    PrefixForm prefix_forms[kPrefixForms];
};

static_assert(offsetof(Block, ops) + sizeof(Block::ops) <= 0x7FFF &&
              offsetof(Block, lanes) + sizeof(Block::lanes) - offsetof(Block, ops) <= 0x7FFF,
              "the offsets of an operation fit its 16-bit fields");

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct BlockCache {
    std::unique_ptr<Block[], FreeDeleter> blocks;
    std::unique_ptr<uint8_t[], FreeDeleter> code_map;
    // Bit k: a block was built at an address whose top three bits are k, so
    // that the blocks over a word are looked for under those mirrors only.
    uint32_t mirrors = 0;
    // The bytes of the map that were ever marked, cleared for another runtime.
    uint32_t marked_begin = kCodeMapBytes;
    uint32_t marked_end = 0;
    std::vector<DecodedInstruction> decoded;
    uint64_t registrations = 0;
    uint64_t runtime_serial = 0;
    // Blocks built before a change of the registered functions are rebuilt.
    uint64_t generation = 1;
    // Bumped whenever guest code may have changed; a block is rechecked
    // against memory once per epoch.
    uint64_t epoch = 1;
    // Calls of run, so that a call nested in an instruction of another is seen.
    uint64_t runs = 0;
    const void* const* handlers = nullptr;
};

BlockCache g_cache;

void prepare_cache(BlockCache& cache) {
    if (cache.blocks) {
        return;
    }
    // Zero-filled by the host: pages that no block uses are never touched.
    cache.blocks.reset(static_cast<Block*>(std::calloc(kBlockSlots, sizeof(Block))));
    cache.code_map.reset(static_cast<uint8_t*>(std::calloc(kCodeMapBytes, 1)));
    if (!cache.blocks || !cache.code_map) {
        throw Error("Out of memory for the interpreter's blocks");
    }
    cache.decoded.assign(kDecodeCacheSlots, decode_allegrex(0));
}

inline const DecodedInstruction& decode_cached(BlockCache& cache, uint32_t pc, uint32_t word) {
    DecodedInstruction& slot = cache.decoded[(pc >> 2) & (kDecodeCacheSlots - 1)];
    if (slot.word != word) {
        slot = decode_allegrex(word);
    }
    return slot;
}

inline Block& block_slot(BlockCache& cache, uint32_t pc) {
    return cache.blocks[((pc >> 2) * 0x9E3779B1u) >> (32 - kBlockSlotBits)];
}

// The marks of code words stay while the runtime does: a word marked for a
// block that went costs one look for blocks at the first store there, which
// clears its mark.
void flush_blocks(BlockCache& cache, const Runtime& runtime) {
    cache.registrations = runtime.registration_epoch();
    ++cache.generation;
    ++cache.epoch;
    if (cache.runtime_serial != runtime.serial()) {
        cache.runtime_serial = runtime.serial();
        if (cache.marked_begin < cache.marked_end) {
            std::memset(cache.code_map.get() + cache.marked_begin, 0, cache.marked_end - cache.marked_begin);
        }
        cache.marked_begin = kCodeMapBytes;
        cache.marked_end = 0;
        cache.mirrors = 0;
    }
}

// Whether any of the size bytes (1 to 16) at RAM offset `offset` were
// decoded into a block: one window of the map, shifted, and a mask of the
// store's width.
inline bool code_in(const uint8_t* code_map, uint32_t offset, uint32_t size) {
    uint64_t window;
    std::memcpy(&window, code_map + (offset >> 3), sizeof window);
    return ((window >> (offset & 7)) & ((uint64_t{1} << size) - 1)) != 0;
}

// The four bits of the word at RAM offset `offset` (a multiple of 4).
inline uint8_t& code_word_bits(uint8_t* code_map, uint32_t offset, uint8_t& mask) {
    mask = static_cast<uint8_t>(0xFu << (offset & 4));
    return code_map[offset >> 3];
}

// After a store that code_in found over code: every block decoded from a
// word that the size bytes at RAM offset `offset` reach goes, and the
// words are no longer marked (no block is left over them). True when
// `running` was one of the blocks.
[[gnu::noinline]] bool drop_blocks_over(BlockCache& cache, uint32_t offset, uint32_t size, const Block* running) {
    const uint32_t first = offset >> 2;
    const uint32_t last = (offset + size - 1) >> 2;
    const uint32_t lowest = first >= kMaxBlockWords - 1 ? first - (kMaxBlockWords - 1) : 0;
    bool hit = false;
    for (uint32_t mirrors = cache.mirrors; mirrors != 0; mirrors &= mirrors - 1) {
        const uint32_t high = static_cast<uint32_t>(std::countr_zero(mirrors)) << 29;
        for (uint32_t word = lowest; word <= last; ++word) {
            const uint32_t start = high | (kRamBase + 4 * word);
            Block& block = block_slot(cache, start);
            if (block.start == start && word + block.words > first) {
                block.start = 0;
                hit = hit || &block == running;
            }
        }
    }
    for (uint32_t word = first; word <= last; ++word) {
        uint8_t mask;
        uint8_t& bits = code_word_bits(cache.code_map.get(), 4 * word, mask);
        bits = static_cast<uint8_t>(bits & ~mask);
    }
    return hit;
}

// The bytes that an operation run by the plain executor stores, worked out
// from the registers before it runs (sc writes its base when rt is rs);
// size 0 when it stores nothing.
struct Stored {
    uint32_t address;
    uint32_t size;
};

Stored stored_by(const BlockOp& o, const AllegrexContext& ctx) {
    const uint32_t base = ctx.gpr[(o.word >> 21) & 0x1F];
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(o.word & 0xFFFF)));
    switch (static_cast<Op>(o.op)) {
    case Op::SvS: return {base + (simm & ~3u), 4};
    case Op::SvQ: return {base + (simm & ~3u), 16};
    case Op::Extra: {
        const uint32_t a = base + (simm & ~3u);
        const uint32_t j = (a >> 2) & 3;
        switch (extra_instruction_index(o.word)) {
        case 2: return {base + simm, 4};               // sc
        case 5: return {a - 4 * j, 4 * (j + 1)};       // svl.q: the words from a down to its quad's start
        case 6: return {a, 4 * (4 - j)};               // svr.q: the words from a up to its quad's end
        default: return {0, 0};
        }
    }
    default: return {0, 0};
    }
}

uint32_t low_mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

inline uint32_t simm(const DecodedInstruction& insn) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm)));
}

// The operation of one decoded word at pc.
BlockOp compile_op(const DecodedInstruction& insn, uint32_t pc) {
    BlockOp o{};
    o.pc = pc;
    o.word = insn.word;
    o.rd = static_cast<uint8_t>(insn.rd);
    o.rs = static_cast<uint8_t>(insn.rs);
    o.rt = static_cast<uint8_t>(insn.rt);
    o.sa = static_cast<uint8_t>(insn.sa);
    o.op = static_cast<uint8_t>(insn.op);
    o.kind = kFallback;
    const auto rt_form = [&](Kind kind, uint32_t imm) {
        o.kind = insn.rt == 0 ? kNop : kind;
        o.imm = imm;
    };
    const auto rd_form = [&](Kind kind) { o.kind = insn.rd == 0 ? kNop : kind; };
    const auto load = [&](Kind kind) {
        // A load into register 0 still reaches memory: the plain executor does it.
        if (insn.rt != 0) {
            o.kind = kind;
        }
        o.imm = simm(insn);
    };
    const auto store = [&](Kind kind) {
        o.kind = kind;
        o.imm = simm(insn);
    };
    switch (insn.op) {
    case Op::Nop:
    case Op::Cache: o.kind = kNop; break;
    case Op::Addiu: rt_form(kAddiu, simm(insn)); break;
    case Op::Slti: rt_form(kSlti, simm(insn)); break;
    case Op::Sltiu: rt_form(kSltiu, simm(insn)); break;
    case Op::Andi: rt_form(kAndi, insn.imm); break;
    case Op::Ori: rt_form(kOri, insn.imm); break;
    case Op::Xori: rt_form(kXori, insn.imm); break;
    case Op::Lui: rt_form(kLui, static_cast<uint32_t>(insn.imm) << 16); break;
    // Overflow is reported, so these run even with register 0 as destination.
    case Op::Add: o.kind = kAdd; break;
    case Op::Sub: o.kind = kSub; break;
    case Op::Addu: rd_form(kAddu); break;
    case Op::Subu: rd_form(kSubu); break;
    case Op::And: rd_form(kAnd); break;
    case Op::Or: rd_form(kOr); break;
    case Op::Xor: rd_form(kXor); break;
    case Op::Nor: rd_form(kNor); break;
    case Op::Slt: rd_form(kSlt); break;
    case Op::Sltu: rd_form(kSltu); break;
    case Op::Max: rd_form(kMax); break;
    case Op::Min: rd_form(kMin); break;
    case Op::Movz: rd_form(kMovz); break;
    case Op::Movn: rd_form(kMovn); break;
    case Op::Sll: rd_form(kSll); break;
    case Op::Srl: rd_form(kSrl); break;
    case Op::Sra: rd_form(kSra); break;
    case Op::Rotr: rd_form(kRotr); break;
    case Op::Sllv: rd_form(kSllv); break;
    case Op::Srlv: rd_form(kSrlv); break;
    case Op::Srav: rd_form(kSrav); break;
    case Op::Rotrv: rd_form(kRotrv); break;
    case Op::Clz: rd_form(kClz); break;
    case Op::Clo: rd_form(kClo); break;
    case Op::Ext: rt_form(kExt, low_mask(insn.rd + 1)); break;
    case Op::Ins: rt_form(kIns, low_mask(insn.rd >= insn.sa ? insn.rd - insn.sa + 1 : 0)); break;
    case Op::Seb: rd_form(kSeb); break;
    case Op::Seh: rd_form(kSeh); break;
    case Op::Bitrev: rd_form(kBitrev); break;
    case Op::Wsbh: rd_form(kWsbh); break;
    case Op::Wsbw: rd_form(kWsbw); break;
    case Op::Mfhi: rd_form(kMfhi); break;
    case Op::Mflo: rd_form(kMflo); break;
    case Op::Mthi: o.kind = kMthi; break;
    case Op::Mtlo: o.kind = kMtlo; break;
    case Op::Mult: o.kind = kMult; break;
    case Op::Multu: o.kind = kMultu; break;
    case Op::Madd: o.kind = kMadd; break;
    case Op::Maddu: o.kind = kMaddu; break;
    case Op::Msub: o.kind = kMsub; break;
    case Op::Msubu: o.kind = kMsubu; break;
    case Op::Div: o.kind = kDiv; break;
    case Op::Divu: o.kind = kDivu; break;
    case Op::Lb: load(kLb); break;
    case Op::Lbu: load(kLbu); break;
    case Op::Lh: load(kLh); break;
    case Op::Lhu: load(kLhu); break;
    case Op::Lw: load(kLw); break;
    case Op::Lwc1: store(kLwc1); break;
    case Op::Sb: store(kSb); break;
    case Op::Sh: store(kSh); break;
    case Op::Sw: store(kSw); break;
    case Op::Swc1: store(kSwc1); break;
    case Op::Swl: store(kSwl); break;
    case Op::Swr: store(kSwr); break;
    case Op::Mfc1: rt_form(kMfc1, 0); break;
    case Op::Mtc1: o.kind = kMtc1; break;
    // Other control registers are reported by the plain executor.
    case Op::Cfc1:
        if (insn.rd == 31) {
            rt_form(kCfc1, 0);
        }
        break;
    case Op::Ctc1:
        if (insn.rd == 31) {
            o.kind = kCtc1;
        }
        break;
    case Op::AddS: o.kind = kAddS; break;
    case Op::SubS: o.kind = kSubS; break;
    case Op::MulS: o.kind = kMulS; break;
    case Op::DivS: o.kind = kDivS; break;
    case Op::SqrtS: o.kind = kSqrtS; break;
    case Op::AbsS: o.kind = kAbsS; break;
    case Op::MovS: o.kind = kMovS; break;
    case Op::NegS: o.kind = kNegS; break;
    // The mode of AllegrexContext::fpu_float_to_word.
    case Op::RoundWS: o.kind = kFloatToWord; o.imm = 0; break;
    case Op::TruncWS: o.kind = kFloatToWord; o.imm = 1; break;
    case Op::CeilWS: o.kind = kFloatToWord; o.imm = 2; break;
    case Op::FloorWS: o.kind = kFloatToWord; o.imm = 3; break;
    case Op::CvtWS: o.kind = kFloatToWord; o.imm = 4; break;
    case Op::CvtSW: o.kind = kCvtSW; break;
    case Op::CCondS: o.kind = kCCondS; o.imm = insn.word & 7; break;
    case Op::Bc1f: o.kind = kBc1f; o.imm = near_target(pc, insn.imm); break;
    case Op::Bc1t: o.kind = kBc1t; o.imm = near_target(pc, insn.imm); break;
    case Op::Bc1fl: o.kind = kBc1fl; o.imm = near_target(pc, insn.imm); break;
    case Op::Bc1tl: o.kind = kBc1tl; o.imm = near_target(pc, insn.imm); break;
    // Register numbers 144 and above name nothing: mfv reads 0, mtv writes nowhere.
    case Op::Mfv: rt_form(kMfv, insn.word & 0xFF); break;
    case Op::Mtv:
        o.kind = (insn.word & 0xFF) < 144 ? kMtv : kNop;
        o.imm = insn.word & 0xFF;
        break;
    case Op::Vpfx: {
        const uint32_t which = (insn.word >> 24) & 3;
        if (which < 3) {
            o.kind = kVpfx;
            o.sa = static_cast<uint8_t>(which);
            o.imm = insn.word & (which == 2 ? 0xFFFu : 0xFFFFFu);
        }
        break;
    }
    case Op::Vflush: o.kind = insn.word <= 0xFFFEFFFFu ? kVflush : kNop; break;
    case Op::Vunop:
        switch ((insn.word >> 16) & 0x1F) {
        case 0: o.kind = kVmov; break;
        case 1: o.kind = kVabs; break;
        case 2: o.kind = kVneg; break;
        default: break;
        }
        break;
    case Op::Vconst:
        if (((insn.word >> 16) & 0x1F) == 6 || ((insn.word >> 16) & 0x1F) == 7) {
            o.kind = kVconst;
        }
        break;
    case Op::Vidt: o.kind = kVconst; break;
    case Op::VcrsT: o.kind = kVcrsT; break;
    case Op::Vmmul: o.kind = kVmmul; break;
    case Op::Vtfm: o.kind = kVtfm; break;
    // The operations the context computes: called straight from the block.
    case Op::Vmidt:
    case Op::Vmconst:
    case Op::Vmmov:
    case Op::Vocp:
    case Op::Vhorizontal:
    case Op::Vrot:
    case Op::Vhdp:
    case Op::Vcmp:
    case Op::Vminmax:
    case Op::Vcompare3:
    case Op::Vcmov:
    case Op::Vmscl:
    case Op::VcrossQuat: o.kind = kVfpuContext; break;
    case Op::LvS: o.kind = kLvS; o.imm = simm(insn) & ~3u; break;
    case Op::LvQ: o.kind = kLvQ; o.imm = simm(insn) & ~3u; break;
    case Op::SvS: o.kind = kSvS; o.imm = simm(insn) & ~3u; o.flags = kMayWrite; break;
    case Op::SvQ: o.kind = kSvQ; o.imm = simm(insn) & ~3u; o.flags = kMayWrite; break;
    case Op::Vbinop: {
        const uint32_t f = (insn.word >> 23) & 7;
        if ((insn.word >> 26) == 25) {
            o.kind = kVmul;
        } else if (f == 0) {
            o.kind = kVadd;
        } else if (f == 1) {
            o.kind = kVsub;
        } else if (f == 7) {
            o.kind = kVdiv;
        }
        break;
    }
    case Op::Vscl: o.kind = kVscl; break;
    case Op::Vdot: o.kind = kVdot; break;
    case Op::Beq: o.kind = kBeq; o.imm = near_target(pc, insn.imm); break;
    case Op::Bne: o.kind = kBne; o.imm = near_target(pc, insn.imm); break;
    case Op::Blez: o.kind = kBlez; o.imm = near_target(pc, insn.imm); break;
    case Op::Bgtz: o.kind = kBgtz; o.imm = near_target(pc, insn.imm); break;
    case Op::Bltz: o.kind = kBltz; o.imm = near_target(pc, insn.imm); break;
    case Op::Bgez: o.kind = kBgez; o.imm = near_target(pc, insn.imm); break;
    case Op::J: o.kind = kJ; o.imm = far_target(pc, insn.target); break;
    case Op::Jal: o.kind = kJal; o.imm = far_target(pc, insn.target); break;
    case Op::Jr: o.kind = kJr; break;
    case Op::Jalr:
        o.kind = kJalr;
        o.rd = static_cast<uint8_t>(insn.rd != 0 ? insn.rd : 31);
        break;
    default:
        if (insn.has_delay_slot()) {
            o.kind = kBranch;
            o.imm = near_target(pc, insn.imm);
            o.sa = 0;
        } else if (writes_memory(insn.op)) {
            o.flags = kMayWrite;
        }
        break;
    }
    return o;
}

inline uint32_t vfpu_size(uint32_t word) { return 1 + ((word >> 15) & 1) * 2 + ((word >> 7) & 1); }

// The operand that an operation the context computes takes besides its
// registers and size, from the word as the plain executor reads it.
uint32_t context_operand(Op op, uint32_t word) {
    switch (op) {
    case Op::Vmidt: return 3;
    case Op::Vmconst: return (word >> 16) & 0xF;
    case Op::Vhorizontal: return ((word >> 16) & 0x1F) == 7 ? 1 : 0;
    case Op::Vrot: return (word >> 16) & 0x1F;
    case Op::Vcmp: return word & 0xF;
    case Op::Vminmax: return ((word >> 23) & 7) == 3 ? 1 : 0;
    case Op::Vcompare3: return (word >> 23) & 7;
    // The condition code, and whether the move is on false.
    case Op::Vcmov: return ((word >> 16) & 7) | (((word >> 19) & 1) << 3);
    default: return 0;
    }
}

bool consecutive(const uint8_t* lanes) {
    return lanes[1] == lanes[0] + 1 && lanes[2] == lanes[0] + 2 && lanes[3] == lanes[0] + 3;
}

// How a 4x4 matrix register lies over the four storage rows of its bank:
// each vector in a row of its own, in lane order; each element position in
// a row of its own, vector k in lane k; or neither (a wrapped start lane).
enum MatrixRows : uint32_t { kRowsMixed = 0, kRowsAreVectors = 1, kRowsAreElements = 2 };

// rows gets the storage index of the row that holds vector (or element) k.
MatrixRows matrix_rows(uint32_t r, uint8_t* rows) {
    const uint8_t* t = vfpu_matrix_lanes(r, 4);
    bool vectors = true;
    bool elements = true;
    for (uint32_t k = 0; k < 4; ++k) {
        vectors = vectors && t[4 * k] % 4 == 0 && consecutive(t + 4 * k);
        elements = elements && t[k] % 4 == 0;
        for (uint32_t j = 0; j < 4; ++j) {
            elements = elements && t[4 * k + j] == t[j] + k;
        }
    }
    for (uint32_t k = 0; k < 4; ++k) {
        rows[k] = vectors ? t[4 * k] : t[k];
    }
    return vectors ? kRowsAreVectors : elements ? kRowsAreElements : kRowsMixed;
}

// The quad forms of vmmul and vtfm that run as whole host vectors: the
// forms of their matrices go into bits 8 and up of imm (0 for none), the
// rows into the operation's lanes.
void fill_matrix_lanes(BlockOp& o, uint8_t* lanes) {
    if (o.kind == kVmmul && o.sa == 4) {
        const uint32_t left = matrix_rows(o.rs, lanes);
        const uint32_t right = matrix_rows(o.rt, lanes + 4);
        const uint32_t out = matrix_rows(o.rd, lanes + 8);
        if (left != kRowsMixed && right != kRowsMixed && out != kRowsMixed) {
            o.imm |= (left << 8) | (right << 10) | (out << 12);
        }
    } else if (o.kind == kVtfm && o.imm == 4 && (o.sa == 3 || o.sa == 4)) {
        const uint32_t left = matrix_rows(o.rs, lanes);
        for (uint32_t i = 0; i < 4; ++i) {
            lanes[4 + i] = static_cast<uint8_t>(vfpu_vector_index(o.rt, 4, i));
            lanes[8 + i] = static_cast<uint8_t>(vfpu_vector_index(o.rd, 4, i));
        }
        if (left != kRowsMixed) {
            o.imm |= (left << 8) | (consecutive(lanes + 8) ? 1u << 12 : 0u);
        }
    }
}

// The VFPU register numbers of an operation go into its rd, rs and rt
// fields (destination, first and second source), its size into sa.
void fill_lanes(BlockOp& o, uint8_t* lanes) {
    const uint32_t word = o.word;
    const auto vector = [&](uint8_t* out, uint32_t r, uint32_t n) {
        for (uint32_t i = 0; i < 4; ++i) {
            out[i] = static_cast<uint8_t>(i < n ? vfpu_vector_index(r, n, i) : 0);
        }
    };
    switch (o.kind) {
    case kLvS:
    case kSvS:
        lanes[0] = static_cast<uint8_t>(AllegrexContext::vfpu_index(((word >> 16) & 0x1F) | ((word & 3) << 5)));
        break;
    case kLvQ:
    case kSvQ: vector(lanes, ((word >> 16) & 0x1F) | ((word & 1) << 5), 4); break;
    case kVadd:
    case kVsub:
    case kVmul:
    case kVdiv:
    case kVscl:
    case kVdot:
    case kVmov:
    case kVabs:
    case kVneg:
    case kVconst:
    case kVcrsT:
    case kVmmul:
    case kVtfm:
    case kVfpuContext: {
        const uint32_t n = vfpu_size(word);
        o.rd = static_cast<uint8_t>(word & 0x7F);
        o.rs = static_cast<uint8_t>((word >> 8) & 0x7F);
        o.rt = static_cast<uint8_t>((word >> 16) & 0x7F);
        o.sa = static_cast<uint8_t>(n);
        vector(lanes, o.rs, n);
        if (o.kind == kVscl) {
            lanes[4] = static_cast<uint8_t>(AllegrexContext::vfpu_index(o.rt));
        } else {
            vector(lanes + 4, o.rt, n);
        }
        // vdot writes one lane.
        vector(lanes + 8, o.rd, o.kind == kVdot ? 1 : n);
        if (o.kind == kVconst) {
            // The lanes that hold 1.0, as a mask: vzero none, vone all, vidt
            // the one on the diagonal.
            const uint32_t d = (word >> 16) & 0x1F;
            o.imm = d == 7 ? 0xFu : d == 6 ? 0u : 1u << (n >= 3 ? (o.rd & 3) : (o.rd & 1));
        } else if (o.kind == kVtfm) {
            // The matrix size; the vector size stays in sa.
            o.imm = ((word >> 23) & 3) + 1;
        } else if (o.kind == kVfpuContext) {
            o.imm = context_operand(static_cast<Op>(o.op), word);
        }
        // The vectors an operation reads and writes: vscl's second source
        // and vdot's result are single registers.
        const bool source = consecutive(lanes);
        const bool second = consecutive(lanes + 4);
        const bool result = consecutive(lanes + 8);
        bool columns = source && second && result;
        if (o.kind == kVmov || o.kind == kVabs || o.kind == kVneg || o.kind == kVscl) {
            columns = source && result;
        } else if (o.kind == kVdot) {
            columns = source && second;
        }
        if (n == 4 && columns) {
            o.flags |= kColumns;
        }
        fill_matrix_lanes(o, lanes);
        break;
    }
    default: break;
    }
    // A column moves as one vector; its first storage index goes into rd.
    if ((o.kind == kLvQ || o.kind == kSvQ) && consecutive(lanes)) {
        o.kind = o.kind == kLvQ ? kLvQColumn : kSvQColumn;
        o.rd = lanes[0];
    }
}

bool per_lane_kind(uint8_t kind) {
    switch (kind) {
    case kVadd:
    case kVsub:
    case kVmul:
    case kVdiv:
    case kVmov:
    case kVabs:
    case kVneg: return true;
    default: return false;
    }
}

// The prefix form of operation `index` of the block from the vpfx
// instructions right before it (the nearest of each kind counts), when
// they leave anything but the prefixes at rest; forms counts the block's
// forms so far.
void fill_prefix_form(Block& block, uint32_t index, uint32_t& forms) {
    BlockOp& o = block.ops[index];
    if (!per_lane_kind(o.kind) || forms == kPrefixForms) {
        return;
    }
    uint32_t words[3] = {kVfpuPrefixReset, kVfpuPrefixReset, 0};
    bool seen[3] = {};
    for (uint32_t k = index; k-- > 0 && block.ops[k].kind == kVpfx;) {
        const uint32_t which = block.ops[k].sa;
        if (!seen[which]) {
            seen[which] = true;
            words[which] = block.ops[k].imm;
        }
    }
    if (words[0] == kVfpuPrefixReset && words[1] == kVfpuPrefixReset && words[2] == 0) {
        return;
    }
    PrefixForm& form = block.prefix_forms[forms];
    const uint8_t* lanes = block.lanes[index];
    const uint32_t n = o.sa;
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t word = words[k];
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t swizzle = (word >> (2 * i)) & 3;
            const uint32_t abs_bit = (word >> (8 + i)) & 1;
            const uint32_t sign = ((word >> (16 + i)) & 1) << 31;
            uint8_t source = lanes[4 * k];
            uint32_t keep = 0;
            uint32_t flip = sign;
            if (i >= n) {
                // Lanes beyond the size are never written; 0 and 1 keep them
                // from looking like NaN results.
                flip = k == 0 ? 0u : std::bit_cast<uint32_t>(1.0f);
            } else if (((word >> (12 + i)) & 1) != 0) {
                flip = kVfpuPrefixConstants[(abs_bit << 2) | swizzle] ^ sign;
            } else if (swizzle < n) {
                source = lanes[4 * k + swizzle];
                keep = abs_bit != 0 ? 0x7FFFFFFFu : 0xFFFFFFFFu;
            }
            form.source[k][i] = source;
            form.keep[k][i] = keep;
            form.flip[k][i] = flip;
        }
        form.column_source[k] = n == 4 && consecutive(form.source[k]);
    }
    form.column_result = n == 4 && consecutive(lanes + 8);
    form.s = words[0];
    form.t = words[1];
    form.d = words[2];
    o.imm = forms++;
    o.flags |= kPrefixed;
}

// Every way through these handlers leaves the prefixes at rest.
bool leaves_prefixes_at_rest(uint8_t kind) {
    if (per_lane_kind(kind)) {
        return true;
    }
    switch (kind) {
    case kVscl:
    case kVdot:
    case kVconst:
    case kVcrsT:
    case kVmmul:
    case kVtfm:
    case kVflush: return true;
    default: return false;
    }
}

// The prefixes as they were, whatever the operation does: all but the
// prefix instructions, moves to the control registers, and what the plain
// executor or the context runs.
bool keeps_prefixes(const BlockOp& o) {
    switch (o.kind) {
    case kFallback:
    case kVpfx:
    case kVfpuContext: return false;
    case kMtv: return o.imm < 128;
    default: return true;
    }
}

void mark_prefixes_at_rest(Block& block, uint32_t words) {
    bool at_rest = false;
    for (uint32_t i = 0; i < words; ++i) {
        BlockOp& o = block.ops[i];
        if (at_rest) {
            o.flags |= kAtRest;
        }
        if (leaves_prefixes_at_rest(o.kind)) {
            at_rest = true;
        } else if (!keeps_prefixes(o)) {
            at_rest = false;
        }
    }
}

// Four column loads from consecutive quads of one base, as a matrix is
// loaded, become one operation (the first) that moves all four when they
// lie in RAM together; the other three stay for the way one at a time.
void join_matrix_loads(Block& block, uint32_t words) {
    for (uint32_t i = 0; i + 4 <= words; ++i) {
        const BlockOp* o = &block.ops[i];
        bool joined = true;
        for (uint32_t k = 0; k < 4; ++k) {
            joined = joined && o[k].kind == kLvQColumn && (o[k].flags & kInDelaySlot) == 0 && o[k].rs == o[0].rs &&
                     o[k].imm == o[0].imm + 16 * k;
        }
        if (joined) {
            block.ops[i].kind = kLvQMatrix;
            i += 3;
        }
    }
}

// Decodes the block at pc into slot; false when not even its first
// instruction can go into a block.
bool build_block(BlockCache& cache, Block& block, Runtime& runtime, uint32_t pc) {
    const AotFastView& view = runtime.view;
    if ((pc & 3) != 0 || ram_offset(pc) > view.limit32) {
        return false;
    }
    const auto fetch = [&](uint32_t address) {
        uint32_t word;
        std::memcpy(&word, view.ram_base + ram_offset(address), sizeof word);
        return word;
    };
    uint32_t words = 0;
    uint32_t steps = 0;
    uint32_t forms = 0;
    bool branch = false;
    while (words < kMaxBlockWords) {
        const uint32_t at = pc + 4 * words;
        // Blocks never wrap around the end of RAM or reach a registered function.
        if (ram_offset(at) > view.limit32 || at < pc || (words != 0 && runtime.has_function(at))) {
            break;
        }
        const DecodedInstruction& insn = decode_cached(cache, at, fetch(at));
        if (!insn.has_delay_slot()) {
            block.ops[words] = compile_op(insn, at);
            fill_lanes(block.ops[words], block.lanes[words]);
            fill_prefix_form(block, words, forms);
            ++words;
            ++steps;
            block.ops[words - 1].count = static_cast<uint8_t>(words);
            if (insn.op == Op::Syscall || insn.op == Op::Break) {
                break;
            }
            continue;
        }
        // A branch goes in with its delay slot or not at all; the plain path
        // reports what is wrong with the slot.
        const uint32_t slot_pc = at + 4;
        if (words + 2 > kMaxBlockWords || ram_offset(slot_pc) > view.limit32 || slot_pc < pc) {
            break;
        }
        const BlockOp branch_op = compile_op(insn, at);
        const DecodedInstruction& slot = decode_cached(cache, slot_pc, fetch(slot_pc));
        if (slot.is_control_flow()) {
            break;
        }
        block.ops[words] = branch_op;
        block.ops[words].count = static_cast<uint8_t>(words + 1);
        block.ops[words + 1] = compile_op(slot, slot_pc);
        fill_lanes(block.ops[words + 1], block.lanes[words + 1]);
        block.ops[words + 1].flags |= kInDelaySlot;
        block.ops[words + 1].count = static_cast<uint8_t>(words + 2);
        words += 2;
        ++steps;
        branch = true;
        break;
    }
    if (words == 0) {
        return false;
    }
    join_matrix_loads(block, words);
    mark_prefixes_at_rest(block, words);
    BlockOp& end = block.ops[words];
    end = BlockOp{};
    end.kind = branch ? kEndBranch : kEndFall;
    end.pc = pc + 4 * words;
    end.count = static_cast<uint8_t>(words);
    for (uint32_t i = 0; i <= words; ++i) {
        block.ops[i].handler = cache.handlers[block.ops[i].kind];
        block.ops[i].block_at = static_cast<int16_t>(reinterpret_cast<const uint8_t*>(&block) -
                                                     reinterpret_cast<const uint8_t*>(&block.ops[i]));
    }
    for (uint32_t i = 0; i < words; ++i) {
        block.ops[i].lanes_at = static_cast<int16_t>(reinterpret_cast<const uint8_t*>(block.lanes[i]) -
                                                     reinterpret_cast<const uint8_t*>(&block.ops[i]));
        block.code[i] = block.ops[i].word;
    }
    block.start = pc;
    block.words = words;
    block.steps = steps;
    block.registered_start = runtime.has_function(pc) ? 1 : 0;
    block.generation = cache.generation;
    block.checked = cache.epoch;
    block.link[0] = nullptr;
    block.link[1] = nullptr;
    block.link[2] = nullptr;
    block.registered_link[0] = 0;
    block.registered_link[1] = 0;
    block.registered_link[2] = 0;
    // A store that reaches any byte of these words drops the block.
    const uint32_t first_byte = ram_offset(pc);
    const uint32_t past_last = first_byte + 4 * words;
    for (uint32_t at = first_byte; at < past_last; at += 4) {
        uint8_t mask;
        uint8_t& bits = code_word_bits(cache.code_map.get(), at, mask);
        bits = static_cast<uint8_t>(bits | mask);
    }
    cache.marked_begin = std::min(cache.marked_begin, first_byte >> 3);
    cache.marked_end = std::max(cache.marked_end, ((past_last - 1) >> 3) + 1);
    cache.mirrors |= 1u << (pc >> 29);
    return true;
}

// Checked again after every call into the host, so the blocks of one
// branch and its delay slot, as in a loop around a call, are compared
// without a library call.
inline bool block_words_unchanged(const Block& block, const AotFastView& view) {
    const uint8_t* const code = view.ram_base + ram_offset(block.start);
    if (block.words > 2) {
        return std::memcmp(code, block.code, 4 * block.words) == 0;
    }
    uint32_t word;
    std::memcpy(&word, code, sizeof word);
    if (word != block.code[0] || block.words == 1) {
        return word == block.code[0];
    }
    std::memcpy(&word, code + 4, sizeof word);
    return word == block.code[1];
}

// The block for pc, checked in this epoch, or null when pc cannot start one.
Block* find_block(BlockCache& cache, Runtime& runtime, uint32_t pc) {
    Block& block = block_slot(cache, pc);
    if (block.start == pc && block.generation == cache.generation) {
        if (block.checked == cache.epoch) {
            return &block;
        }
        // The limit may differ from the one the block was built under.
        if (ram_offset(pc) + 4 * block.words - 1 <= runtime.view.limit32 + 3 &&
            block_words_unchanged(block, runtime.view)) {
            block.checked = cache.epoch;
            return &block;
        }
    }
    if (!build_block(cache, block, runtime, pc)) {
        return nullptr;
    }
    return &block;
}

// ---- one instruction at a time

struct Step {
    bool finished;
    InterpreterExit exit;
    uint32_t next_pc;
    uint64_t counted;
};

// One pass of the plain loop after its tests for registered code and the
// budget: the instruction at pc, and for a branch its delay slot.
Step step(BlockCache& cache, Runtime& runtime, AllegrexContext& ctx, uint32_t pc, WatchHook watch) {
    static const std::string kControlFlowInDelaySlot = "control flow in delay slot";
    const uint8_t* const ram = runtime.view.ram_base;
    const uint32_t limit32 = runtime.view.limit32;

    ctx.pc = pc;
    uint32_t offset = ram_offset(pc);
    bool in_ram = offset <= limit32;
    if (!in_ram && !runtime.memory.contains(pc, 4)) {
        runtime.stop("Interpreter reached unmapped guest address " + hex32(pc));
        return {true, InterpreterExit::Stopped, pc, 0};
    }
    if (watch != nullptr) {
        watch(runtime, ctx, pc);
    }
    uint32_t word;
    if (in_ram) {
        std::memcpy(&word, ram + offset, sizeof word);
    } else {
        word = runtime.memory.aot_load32_slow(pc);
    }
    const DecodedInstruction& insn = decode_cached(cache, pc, word);

    if (!insn.has_delay_slot()) {
        const bool went_on = execute_interpreted_instruction(runtime, ctx, insn, pc);
        if (writes_memory(insn.op)) {
            ++cache.epoch;
        }
        if (!went_on) {
            return {true, runtime.stopped() ? InterpreterExit::Stopped : InterpreterExit::BackToDispatcher, pc, 1};
        }
        return {false, InterpreterExit::BackToDispatcher, pc + 4, 1};
    }

    const uint32_t slot_pc = pc + 4;
    offset = ram_offset(slot_pc);
    in_ram = offset <= limit32;
    if (!in_ram && !runtime.memory.contains(slot_pc, 4)) {
        ctx.pc = slot_pc;
        runtime.stop("Interpreter reached unmapped delay slot at " + hex32(slot_pc));
        return {true, InterpreterExit::Stopped, pc, 1};
    }
    uint32_t slot_word;
    if (in_ram) {
        std::memcpy(&slot_word, ram + offset, sizeof slot_word);
    } else {
        slot_word = runtime.memory.aot_load32_slow(slot_pc);
    }
    const Op branch_op = insn.op;
    const uint32_t rs = ctx.gpr[insn.rs];
    const uint32_t rt = ctx.gpr[insn.rt];
    const uint32_t near = near_target(pc, insn.imm);
    const uint32_t far = far_target(pc, insn.target);
    const uint32_t branch_word = insn.word;
    const uint32_t rd = insn.rd;
    // The slot may share the branch's cache entry, so the branch is read first.
    const DecodedInstruction& slot = decode_cached(cache, slot_pc, slot_word);
    if (slot.is_control_flow()) {
        ctx.pc = slot_pc;
        runtime.unsupported(slot_pc, slot_word, kControlFlowInDelaySlot);
        return {true, after_delay_slot_report(runtime, ctx, pc, 0, 0), pc, 1};
    }

    const BranchOutcome branch = resolve_branch(ctx, branch_op, rs, rt, near, far, branch_word, rd);
    const uint32_t saved_link = ctx.gpr[branch.link];
    if (branch.link != 0) {
        ctx.gpr[branch.link] = pc + 8;
    }
    if (!branch.taken && branch.likely) {
        return {false, InterpreterExit::BackToDispatcher, pc + 8, 1};
    }
    ctx.pc = slot_pc;
    const bool went_on = execute_interpreted_instruction(runtime, ctx, slot, slot_pc);
    if (writes_memory(slot.op)) {
        ++cache.epoch;
    }
    if (!went_on) {
        return {true, after_delay_slot_report(runtime, ctx, pc, branch.link, saved_link), pc, 2};
    }
    return {false, InterpreterExit::BackToDispatcher, branch.taken ? branch.target : pc + 8, 2};
}

// ---- VFPU operands of the blocks, by their lane indices

inline bool vfpu_prefixes_at_rest(const AllegrexContext& ctx) {
    // S and T in one load: the test runs before most vector operations.
    uint64_t source;
    std::memcpy(&source, &ctx.vfpu_ctrl[kVfpuPrefixS], sizeof source);
    return source == ((uint64_t{kVfpuPrefixReset} << 32) | kVfpuPrefixReset) && ctx.vfpu_ctrl[kVfpuPrefixD] == 0;
}

inline bool vfpu_prefixes_at_rest(const AllegrexContext& ctx, uint8_t flags) {
    return (flags & kAtRest) != 0 || vfpu_prefixes_at_rest(ctx);
}

// n lanes of a source through prefix `which` (S or T), as the plain
// executor reads them; out holds four.
inline void vfpu_source(const AllegrexContext& ctx, const uint8_t* lanes, uint32_t n, uint32_t which, float* out) {
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = ctx.vfpr[lanes[i]];
    }
    const uint32_t word = ctx.vfpu_ctrl[which];
    if (word != kVfpuPrefixReset) {
        vfpu_apply_prefix_word(out, n, word);
    }
}

// n lanes of a result through the destination prefix; then the prefixes
// are at rest.
inline void vfpu_result(AllegrexContext& ctx, const uint8_t* lanes, uint32_t n, const float* in) {
    const uint32_t d = ctx.vfpu_ctrl[kVfpuPrefixD];
    if (d == 0) {
        for (uint32_t i = 0; i < n; ++i) {
            ctx.vfpr[lanes[i]] = in[i];
        }
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            if (((d >> (8 + i)) & 1) == 0) {
                ctx.vfpr[lanes[i]] = vfpu_saturate(in[i], d >> (2 * i));
            }
        }
    }
    reset_vfpu_prefixes(ctx);
}

// Four lanes in one host vector register (a GNU extension, as the computed
// jumps of the engine are).
typedef float Float4 __attribute__((vector_size(16)));
typedef uint32_t Word4 __attribute__((vector_size(16)));

inline Float4 load4(const float* at) {
    Float4 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void store4(float* at, Float4 v) { std::memcpy(at, &v, sizeof v); }

// Lanes of v that are NaN, as bits 0 to 3.
inline uint32_t nan_lanes(Float4 v) {
#if defined(__SSE__)
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpunord_ps(v, v)));
#else
    const auto unordered = v != v;
    return (unordered[0] & 1) | (unordered[1] & 2) | (unordered[2] & 4) | (unordered[3] & 8);
#endif
}

inline bool any_nan(Float4 v) { return nan_lanes(v) != 0; }

// A source through its prefix form.
inline Float4 formed_source(const AllegrexContext& ctx, const PrefixForm& form, uint32_t k) {
    const uint8_t* source = form.source[k];
    const Float4 raw = form.column_source[k]
                           ? load4(&ctx.vfpr[source[0]])
                           : Float4{ctx.vfpr[source[0]], ctx.vfpr[source[1]], ctx.vfpr[source[2]], ctx.vfpr[source[3]]};
    Word4 bits;
    Word4 keep;
    Word4 flip;
    std::memcpy(&bits, &raw, sizeof bits);
    std::memcpy(&keep, form.keep[k], sizeof keep);
    std::memcpy(&flip, form.flip[k], sizeof flip);
    bits = (bits & keep) ^ flip;
    Float4 out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// One result per lane from the lanes of one or two sources, as the plain
// executor computes it: lanes holds the storage indices of the sources and
// the result (block lanes), size the operand size. An operation with a
// prefix form whose prefixes are pending takes its lanes through the form;
// the quad form with the prefixes at rest, the common one, goes straight
// through: as whole host vectors when its vectors are columns (a lane that
// comes out NaN then takes the guest's rule), else lane by lane.
template <uint32_t Sources, typename Lane, typename Vector>
[[gnu::always_inline]] inline void vfpu_per_lane(AllegrexContext& ctx, const uint8_t* block_lanes, uint32_t size,
                                                 uint8_t flags, const PrefixForm* form, Lane lane, Vector vector) {
    // Word by word: the vpfx just before stored one word, and a wider load
    // over it would wait for the store to retire.
    if ((flags & kPrefixed) != 0) {
        if (ctx.vfpu_ctrl[kVfpuPrefixS] == form->s && ctx.vfpu_ctrl[kVfpuPrefixT] == form->t &&
            ctx.vfpu_ctrl[kVfpuPrefixD] == form->d) {
            const Float4 a = formed_source(ctx, *form, 0);
            Float4 b = {};
            if constexpr (Sources == 2) {
                b = formed_source(ctx, *form, 1);
            }
            Float4 r = vector(a, b);
            if constexpr (Sources == 2) {
                if (any_nan(r)) {
                    for (uint32_t i = 0; i < 4; ++i) {
                        r[i] = lane(a[i], b[i]);
                    }
                }
            }
            if (form->d != 0) {
                float out[4];
                std::memcpy(out, &r, sizeof out);
                vfpu_result(ctx, block_lanes + 8, size, out);
                return;
            }
            if (form->column_result) {
                store4(&ctx.vfpr[block_lanes[8]], r);
            } else {
                for (uint32_t i = 0; i < size; ++i) {
                    ctx.vfpr[block_lanes[8 + i]] = r[i];
                }
            }
            reset_vfpu_prefixes(ctx);
            return;
        }
    }
    if ((flags & kColumns) != 0 && vfpu_prefixes_at_rest(ctx, flags)) {
        Float4 a;
        Float4 b = {};
        std::memcpy(&a, &ctx.vfpr[block_lanes[0]], sizeof a);
        if constexpr (Sources == 2) {
            std::memcpy(&b, &ctx.vfpr[block_lanes[4]], sizeof b);
        }
        Float4 r = vector(a, b);
        if constexpr (Sources == 2) {
            if (any_nan(r)) {
                for (uint32_t i = 0; i < 4; ++i) {
                    r[i] = lane(a[i], b[i]);
                }
            }
        }
        std::memcpy(&ctx.vfpr[block_lanes[8]], &r, sizeof r);
        return;
    }
    // A copy, so that the compiler need not read the indices again after
    // every store of a lane.
    uint8_t l[12];
    std::memcpy(l, block_lanes, sizeof l);
    float s[4];
    float t[4] = {};
    float out[4];
    if (size == 4 && vfpu_prefixes_at_rest(ctx, flags)) {
        // Lane by lane in registers: gathered into a buffer on the stack and
        // read back as one vector, the lanes would wait on their stores.
        const auto second = [&](uint32_t i) { return Sources == 2 ? ctx.vfpr[l[4 + i]] : 0.0f; };
        const float r0 = lane(ctx.vfpr[l[0]], second(0));
        const float r1 = lane(ctx.vfpr[l[1]], second(1));
        const float r2 = lane(ctx.vfpr[l[2]], second(2));
        const float r3 = lane(ctx.vfpr[l[3]], second(3));
        ctx.vfpr[l[8]] = r0;
        ctx.vfpr[l[9]] = r1;
        ctx.vfpr[l[10]] = r2;
        ctx.vfpr[l[11]] = r3;
        return;
    }
    vfpu_source(ctx, l, size, kVfpuPrefixS, s);
    if constexpr (Sources == 2) {
        vfpu_source(ctx, l + 4, size, kVfpuPrefixT, t);
    }
    for (uint32_t i = 0; i < size; ++i) {
        out[i] = lane(s[i], t[i]);
    }
    vfpu_result(ctx, l + 8, size, out);
}

// Bit operations on the lanes of a vector.
template <typename Bits>
inline Float4 on_bits(Float4 a, Bits bits) {
    Word4 w;
    std::memcpy(&w, &a, sizeof w);
    w = bits(w);
    Float4 r;
    std::memcpy(&r, &w, sizeof r);
    return r;
}

inline void transpose4(Float4* m) {
    const Float4 t0 = __builtin_shufflevector(m[0], m[1], 0, 4, 1, 5);
    const Float4 t1 = __builtin_shufflevector(m[2], m[3], 0, 4, 1, 5);
    const Float4 t2 = __builtin_shufflevector(m[0], m[1], 2, 6, 3, 7);
    const Float4 t3 = __builtin_shufflevector(m[2], m[3], 2, 6, 3, 7);
    m[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    m[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    m[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    m[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

// a[k] gets element k of every vector of a 4x4 matrix, from its rows.
template <bool Elements>
[[gnu::always_inline]] inline void matrix_elements(const float* v, const uint8_t* rows, Float4* a) {
#pragma GCC unroll 4
    for (uint32_t k = 0; k < 4; ++k) {
        a[k] = load4(v + rows[k]);
    }
    if constexpr (!Elements) {
        transpose4(a);
    }
}

template <uint32_t K>
inline Float4 splat(Float4 v) {
    return __builtin_shufflevector(v, v, K, K, K, K);
}

// Vector j of a product, from a[k] (element k of every vector of the left
// matrix) and the right matrix's rows x: each element summed from +0 over
// k in order, the right's elements spread from the rows already loaded.
template <uint32_t J, bool RightElements>
inline Float4 product_vector(const Float4* a, const Float4* x) {
    if constexpr (RightElements) {
        return (((Float4{} + a[0] * splat<J>(x[0])) + a[1] * splat<J>(x[1])) + a[2] * splat<J>(x[2])) +
               a[3] * splat<J>(x[3]);
    } else {
        return (((Float4{} + a[0] * splat<0>(x[J])) + a[1] * splat<1>(x[J])) + a[2] * splat<2>(x[J])) +
               a[3] * splat<3>(x[J]);
    }
}

// vmmul.q in host vectors, each element summed from +0 over k in order, as
// the context computes it; false, with nothing written, when an element
// comes out NaN: which NaN a sum keeps is the context's to decide.
template <bool LeftElements, bool RightElements, bool OutElements>
bool matrix_product4(AllegrexContext& ctx, const uint8_t* rows) {
    float* const v = ctx.vfpr;
    Float4 a[4];
    Float4 x[4];
    matrix_elements<LeftElements>(v, rows, a);
#pragma GCC unroll 4
    for (uint32_t k = 0; k < 4; ++k) {
        x[k] = load4(v + rows[4 + k]);
    }
    Float4 out[4] = {product_vector<0, RightElements>(a, x), product_vector<1, RightElements>(a, x),
                     product_vector<2, RightElements>(a, x), product_vector<3, RightElements>(a, x)};
    // A NaN anywhere makes the sum NaN; infinities of both signs merely send
    // the product to the context as well.
    if (any_nan(out[0] + out[1] + out[2] + out[3])) {
        return false;
    }
    if constexpr (OutElements) {
        transpose4(out);
    }
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 4; ++j) {
        store4(v + rows[8 + j], out[j]);
    }
    reset_vfpu_prefixes(ctx);
    return true;
}

// The forms of fill_matrix_lanes: left, right and result in two bits each.
bool matrix_product4(AllegrexContext& ctx, const uint8_t* rows, uint32_t forms) {
    switch (forms) {
    case 0x15: return matrix_product4<false, false, false>(ctx, rows);
    case 0x16: return matrix_product4<true, false, false>(ctx, rows);
    case 0x19: return matrix_product4<false, true, false>(ctx, rows);
    case 0x1A: return matrix_product4<true, true, false>(ctx, rows);
    case 0x25: return matrix_product4<false, false, true>(ctx, rows);
    case 0x26: return matrix_product4<true, false, true>(ctx, rows);
    case 0x29: return matrix_product4<false, true, true>(ctx, rows);
    case 0x2A: return matrix_product4<true, true, true>(ctx, rows);
    default: return false;
    }
}

// vtfm4 (n 4) and vhtfm4 (n 3, the last lane 1) with the prefixes at rest,
// as matrix_product4 does vmmul.
template <bool Elements>
bool transform4(AllegrexContext& ctx, const uint8_t* lanes, uint32_t n, bool consecutive_result) {
    float* const v = ctx.vfpr;
    Float4 a[4];
    matrix_elements<Elements>(v, lanes, a);
    const float x3 = n == 4 ? v[lanes[7]] : 1.0f;
    const Float4 out = (((Float4{} + a[0] * v[lanes[4]]) + a[1] * v[lanes[5]]) + a[2] * v[lanes[6]]) + a[3] * x3;
    if (any_nan(out)) {
        return false;
    }
    if (consecutive_result) {
        store4(v + lanes[8], out);
    } else {
        v[lanes[8]] = out[0];
        v[lanes[9]] = out[1];
        v[lanes[10]] = out[2];
        v[lanes[11]] = out[3];
    }
    return true;
}

// ---- the block engine

inline uint32_t sext8(uint32_t x) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(x))); }
inline uint32_t sext16(uint32_t x) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(x)));
}

// The labels of the handlers, when called with a null runtime; runs guest
// code otherwise. One function, so that the handlers share the registers
// that hold the state and jump to one another directly.
RunResult execute_blocks(Runtime* runtime_pointer, AllegrexContext& ctx, uint64_t budget, WatchHook watch,
                         const Continuation* continuation, const void* const** labels) {
    static const void* const kHandlers[kKindCount] = {
        &&h_nop, &&h_fallback, &&h_end_fall, &&h_end_branch,
        &&h_addiu, &&h_slti, &&h_sltiu, &&h_andi, &&h_ori, &&h_xori, &&h_lui,
        &&h_add, &&h_sub, &&h_addu, &&h_subu, &&h_and, &&h_or, &&h_xor, &&h_nor, &&h_slt, &&h_sltu,
        &&h_max, &&h_min, &&h_movz, &&h_movn,
        &&h_sll, &&h_srl, &&h_sra, &&h_rotr, &&h_sllv, &&h_srlv, &&h_srav, &&h_rotrv,
        &&h_clz, &&h_clo, &&h_ext, &&h_ins, &&h_seb, &&h_seh, &&h_bitrev, &&h_wsbh, &&h_wsbw,
        &&h_mfhi, &&h_mflo, &&h_mthi, &&h_mtlo, &&h_mult, &&h_multu, &&h_madd, &&h_maddu, &&h_msub,
        &&h_msubu, &&h_div, &&h_divu,
        &&h_lb, &&h_lbu, &&h_lh, &&h_lhu, &&h_lw, &&h_lwc1, &&h_sb, &&h_sh, &&h_sw, &&h_swc1, &&h_swl,
        &&h_swr,
        &&h_mfc1, &&h_mtc1, &&h_cfc1, &&h_ctc1,
        &&h_add_s, &&h_sub_s, &&h_mul_s, &&h_div_s, &&h_sqrt_s, &&h_abs_s, &&h_mov_s, &&h_neg_s,
        &&h_float_to_word, &&h_cvt_s_w, &&h_c_cond_s,
        &&h_lvs, &&h_svs, &&h_lvq, &&h_svq, &&h_lvq_column, &&h_svq_column, &&h_lvq_matrix, &&h_vadd, &&h_vsub, &&h_vmul, &&h_vdiv, &&h_vscl, &&h_vdot,
        &&h_mfv, &&h_mtv, &&h_vpfx, &&h_vflush, &&h_vmov, &&h_vabs, &&h_vneg, &&h_vconst, &&h_vcrs_t,
        &&h_vmmul, &&h_vtfm, &&h_vfpu_context,
        &&h_beq, &&h_bne, &&h_blez, &&h_bgtz, &&h_bltz, &&h_bgez, &&h_j, &&h_jal, &&h_jr, &&h_jalr,
        &&h_bc1f, &&h_bc1t, &&h_bc1fl, &&h_bc1tl, &&h_branch,
    };
    static_assert(std::size(kHandlers) == kKindCount);
    if (runtime_pointer == nullptr) {
        *labels = kHandlers;
        return {InterpreterExit::BackToDispatcher, 0};
    }

    // Storage of the process that no handler moves.
    BlockCache& cache = g_cache;
    uint32_t* const r = ctx.gpr;
    const uint8_t& dot_mode = AllegrexContext::vfpu_dot_mode();

    // The block whose exit reached the registered code after which the run
    // goes on: the block found where it goes on is linked from it.
    Block* resumed_from = nullptr;

// A run that goes on as the next one starts again here: the handlers it
// called may have changed the view of memory.
restart:
    Runtime& runtime = *runtime_pointer;
    uint8_t* const ram = runtime.view.ram_base;
    const uint32_t limit8 = runtime.view.limit8;
    const uint32_t limit16 = runtime.view.limit16;
    const uint32_t limit32 = runtime.view.limit32;
    const bool slow_stores = runtime.view.force_slow_stores != 0;
    const uint8_t* const code_map = cache.code_map.get();

    uint64_t n = 0;
    uint32_t pc = ctx.pc;
    uint64_t epoch = cache.epoch;
    Block* block = nullptr;
    const BlockOp* op = nullptr;
    Block* from = nullptr;
    uint32_t from_slot = 0;
    uint32_t slot = 0;
    uint32_t target = 0;
    uint32_t link_reg = 0;
    uint32_t saved_link = 0;
    uint32_t address = 0;
    uint32_t offset = 0;
    uint32_t stored_size = 0;
    bool tail = false;

#define VESK_NEXT()          \
    do {                     \
        ++op;                \
        goto* op->handler;   \
    } while (0)
#define VESK_RD(value)         \
    do {                       \
        r[op->rd] = (value);   \
        VESK_NEXT();           \
    } while (0)
#define VESK_RT(value)         \
    do {                       \
        r[op->rt] = (value);   \
        VESK_NEXT();           \
    } while (0)
#define RS r[op->rs]
#define RT r[op->rt]
#define VESK_LANES (reinterpret_cast<const uint8_t*>(op) + op->lanes_at)

    if (resumed_from != nullptr) {
        // As the top of the loop would find it, without the lookup.
        from = resumed_from;
        from_slot = 2;
        resumed_from = nullptr;
        Block* next = from->link[2];
        if (next != nullptr && next->start == pc && next->generation == cache.generation &&
            runtime.registration_epoch() == cache.registrations && next->steps <= budget &&
            ram_offset(pc) + 4 * next->words - 1 <= limit32 + 3 && block_words_unchanged(*next, runtime.view)) {
            next->checked = epoch;
            from = nullptr;
            block = next;
            op = next->ops;
            goto* op->handler;
        }
    }

top:
    if (n != 0 && runtime.has_function(pc)) {
        if (from != nullptr) {
            from->registered_link[from_slot] = pc;
            from->registered_epoch = runtime.registration_epoch();
        }
    registered:
        ctx.pc = pc;
        if (continuation == nullptr || !continuation->next(continuation->state, ctx, n)) {
            // The continuation took the count of the run it ended.
            return {InterpreterExit::BackToDispatcher, continuation == nullptr ? n : 0};
        }
        // As a call of run would: guest memory may have been written.
        ++cache.epoch;
        ++cache.runs;
        resumed_from = from;
        goto restart;
    }
    if (n >= budget) {
        ctx.pc = pc;
        return {InterpreterExit::BudgetExhausted, n};
    }
    // Once a block no longer fits in the budget, the rest of the call goes
    // one instruction at a time: blocks built from the middle of others
    // would only crowd the cache.
    if (watch == nullptr && !tail) {
        if (runtime.registration_epoch() != cache.registrations) {
            flush_blocks(cache, runtime);
            from = nullptr;
        }
        epoch = cache.epoch;
        if (Block* found = find_block(cache, runtime, pc)) {
            if (from != nullptr) {
                from->link[from_slot] = found;
            }
            from = nullptr;
            if (n + found->steps <= budget) {
                block = found;
                op = found->ops;
                goto* op->handler;
            }
            tail = true;
        }
    }
    from = nullptr;
    {
        const Step done = step(cache, runtime, ctx, pc, watch);
        n += done.counted;
        if (done.finished) {
            return {done.exit, n};
        }
        pc = done.next_pc;
    }
    goto top;

chain : {
    // From the operation at hand, which is in a register where the block's
    // own address would wait in memory.
    block = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(op) + static_cast<intptr_t>(op->block_at));
    Block* next = block->link[slot];
    if (next != nullptr && next->start == pc && next->registered_start == 0 && n + next->steps <= budget) {
        // A successor not yet seen in this epoch is checked here, without
        // the way through the top of the loop.
        if (next->checked != epoch) {
            if (next->generation != cache.generation || !block_words_unchanged(*next, runtime.view)) {
                from = block;
                from_slot = slot;
                goto top;
            }
            next->checked = epoch;
        }
        block = next;
        op = next->ops;
        goto* op->handler;
    }
    from = block;
    from_slot = slot;
    // n is not 0 here: the block counted its instructions.
    if (block->registered_link[slot] == pc && block->registered_epoch == runtime.registration_epoch()) {
        goto registered;
    }
    goto top;
}

// A store reached words that blocks were decoded from (stored_size bytes at
// RAM offset `offset`): those blocks go, and the running one, when it is one
// of them, ends after the store; the other blocks stand as they are.
code_stored:
    if (!drop_blocks_over(cache, offset, stored_size,
                          reinterpret_cast<const Block*>(reinterpret_cast<uintptr_t>(op) + op->block_at))) {
        VESK_NEXT();
    }
    goto block_ends;

// An instruction of the plain executor may have changed guest code where
// no one knows, or the registered functions: every block is checked again,
// and this one ends after the instruction.
code_written:
    epoch = ++cache.epoch;
block_ends:
    if ((op->flags & kInDelaySlot) != 0) {
        VESK_NEXT();
    }
    n += op->count;
    pc = op->pc + 4;
    from = nullptr;
    goto top;

h_nop:
    VESK_NEXT();

h_fallback : {
    // What is needed of the operation after the call is read before it: a
    // hook reached from the call may run the interpreter again, which may
    // build another block into this one's slot.
    const uint32_t op_pc = op->pc;
    const uint8_t count = op->count;
    const uint8_t flags = op->flags;
    const uint64_t runs = cache.runs;
    // Read before the call: sc may write its own base register.
    const Stored stored = (flags & kMayWrite) != 0 ? stored_by(*op, ctx) : Stored{0, 0};
    ctx.pc = op_pc;
    const DecodedInstruction& insn = decode_cached(cache, op_pc, op->word);
    if (!execute_interpreted_instruction(runtime, ctx, insn, op_pc)) {
        n += count;
        if ((flags & kInDelaySlot) != 0) {
            return {after_delay_slot_report(runtime, ctx, op_pc - 4, link_reg, saved_link), n};
        }
        return {runtime.stopped() ? InterpreterExit::Stopped : InterpreterExit::BackToDispatcher, n};
    }
    if (cache.runs != runs) {
        epoch = ++cache.epoch;
        n += count;
        pc = (flags & kInDelaySlot) != 0 ? target : op_pc + 4;
        from = nullptr;
        goto top;
    }
    if (runtime.registration_epoch() != cache.registrations) {
        goto code_written;
    }
    if (stored.size != 0) {
        offset = ram_offset(stored.address);
        const uint32_t end = ram_offset(stored.address + stored.size - 1);
        if (offset <= limit8 && end <= limit8 && end >= offset) {
            if (code_in(code_map, offset, stored.size)) {
                stored_size = stored.size;
                goto code_stored;
            }
        } else if (offset <= limit8 || end <= limit8) {
            // Partly in RAM: the stores reached what they reached.
            goto code_written;
        }
    }
    VESK_NEXT();
}

h_end_fall:
    n += op->count;
    pc = op->pc;
    slot = 1;
    goto chain;

h_end_branch:
    n += op->count;
    pc = target;
    slot = target == op->pc ? 1 : 0;
    goto chain;

h_addiu:
    VESK_RT(RS + op->imm);
h_slti:
    VESK_RT(static_cast<int32_t>(RS) < static_cast<int32_t>(op->imm) ? 1u : 0u);
h_sltiu:
    VESK_RT(RS < op->imm ? 1u : 0u);
h_andi:
    VESK_RT(RS & op->imm);
h_ori:
    VESK_RT(RS | op->imm);
h_xori:
    VESK_RT(RS ^ op->imm);
h_lui:
    VESK_RT(op->imm);

h_add : {
    int32_t sum;
    if (__builtin_add_overflow(static_cast<int32_t>(RS), static_cast<int32_t>(RT), &sum)) {
        goto h_fallback;
    }
    if (op->rd != 0) {
        r[op->rd] = static_cast<uint32_t>(sum);
    }
    VESK_NEXT();
}
h_sub : {
    int32_t difference;
    if (__builtin_sub_overflow(static_cast<int32_t>(RS), static_cast<int32_t>(RT), &difference)) {
        goto h_fallback;
    }
    if (op->rd != 0) {
        r[op->rd] = static_cast<uint32_t>(difference);
    }
    VESK_NEXT();
}
h_addu:
    VESK_RD(RS + RT);
h_subu:
    VESK_RD(RS - RT);
h_and:
    VESK_RD(RS & RT);
h_or:
    VESK_RD(RS | RT);
h_xor:
    VESK_RD(RS ^ RT);
h_nor:
    VESK_RD(~(RS | RT));
h_slt:
    VESK_RD(static_cast<int32_t>(RS) < static_cast<int32_t>(RT) ? 1u : 0u);
h_sltu:
    VESK_RD(RS < RT ? 1u : 0u);
h_max:
    VESK_RD(static_cast<int32_t>(RS) > static_cast<int32_t>(RT) ? RS : RT);
h_min:
    VESK_RD(static_cast<int32_t>(RS) < static_cast<int32_t>(RT) ? RS : RT);
h_movz:
    if (RT == 0) {
        r[op->rd] = RS;
    }
    VESK_NEXT();
h_movn:
    if (RT != 0) {
        r[op->rd] = RS;
    }
    VESK_NEXT();

h_sll:
    VESK_RD(RT << op->sa);
h_srl:
    VESK_RD(RT >> op->sa);
h_sra:
    VESK_RD(static_cast<uint32_t>(static_cast<int32_t>(RT) >> op->sa));
h_rotr:
    VESK_RD(std::rotr(RT, op->sa));
h_sllv:
    VESK_RD(RT << (RS & 31));
h_srlv:
    VESK_RD(RT >> (RS & 31));
h_srav:
    VESK_RD(static_cast<uint32_t>(static_cast<int32_t>(RT) >> (RS & 31)));
h_rotrv:
    VESK_RD(std::rotr(RT, static_cast<int>(RS & 31)));

h_clz:
    VESK_RD(static_cast<uint32_t>(std::countl_zero(RS)));
h_clo:
    VESK_RD(static_cast<uint32_t>(std::countl_one(RS)));
h_ext:
    VESK_RT((RS >> op->sa) & op->imm);
h_ins:
    VESK_RT(((RS & op->imm) << op->sa) | (RT & ~(op->imm << op->sa)));
h_seb:
    VESK_RD(sext8(RT));
h_seh:
    VESK_RD(sext16(RT));
h_bitrev:
    VESK_RD(reverse_bits(RT));
h_wsbh:
    VESK_RD(((RT & 0x00FF00FFu) << 8) | ((RT >> 8) & 0x00FF00FFu));
h_wsbw:
    VESK_RD(byte_swap(RT));

h_mfhi:
    VESK_RD(ctx.hi);
h_mflo:
    VESK_RD(ctx.lo);
h_mthi:
    ctx.hi = RS;
    VESK_NEXT();
h_mtlo:
    ctx.lo = RS;
    VESK_NEXT();
h_mult:
    set_hi_lo(ctx, signed_product(RS, RT));
    VESK_NEXT();
h_multu:
    set_hi_lo(ctx, unsigned_product(RS, RT));
    VESK_NEXT();
h_madd:
    set_hi_lo(ctx, hi_lo(ctx) + signed_product(RS, RT));
    VESK_NEXT();
h_maddu:
    set_hi_lo(ctx, hi_lo(ctx) + unsigned_product(RS, RT));
    VESK_NEXT();
h_msub:
    set_hi_lo(ctx, hi_lo(ctx) - signed_product(RS, RT));
    VESK_NEXT();
h_msubu:
    set_hi_lo(ctx, hi_lo(ctx) - unsigned_product(RS, RT));
    VESK_NEXT();
h_div:
    divide_signed(ctx, RS, RT);
    VESK_NEXT();
h_divu:
    divide_unsigned(ctx, RS, RT);
    VESK_NEXT();

// Loads and stores: the fast test of translated code, else the slow paths
// with the context's pc naming the instruction, for their errors.
#define VESK_LOAD(type, limit, slow, destination, convert)    \
    do {                                                      \
        address = RS + op->imm;                               \
        offset = ram_offset(address);                         \
        type value;                                           \
        if (offset <= (limit)) {                              \
            std::memcpy(&value, ram + offset, sizeof value);  \
        } else {                                              \
            ctx.pc = op->pc;                                  \
            value = runtime.memory.slow(address);             \
        }                                                     \
        destination = convert(value);                         \
        VESK_NEXT();                                          \
    } while (0)

h_lb:
    VESK_LOAD(uint8_t, limit8, aot_load8_slow, RT, sext8);
h_lbu:
    VESK_LOAD(uint8_t, limit8, aot_load8_slow, RT, uint32_t);
h_lh:
    VESK_LOAD(uint16_t, limit16, aot_load16_slow, RT, sext16);
h_lhu:
    VESK_LOAD(uint16_t, limit16, aot_load16_slow, RT, uint32_t);
h_lw:
    VESK_LOAD(uint32_t, limit32, aot_load32_slow, RT, uint32_t);
h_lwc1:
    VESK_LOAD(uint32_t, limit32, aot_load32_slow, ctx.fpr[op->rt], std::bit_cast<float>);

#define VESK_STORE(type, limit, slow, value)                              \
    do {                                                                  \
        address = RS + op->imm;                                           \
        offset = ram_offset(address);                                     \
        const type stored = static_cast<type>(value);                     \
        if (offset <= (limit) && !slow_stores) {                          \
            std::memcpy(ram + offset, &stored, sizeof stored);            \
        } else {                                                          \
            ctx.pc = op->pc;                                              \
            runtime.memory.slow(address, stored);                         \
            if (offset > limit8) {                                        \
                VESK_NEXT();                                              \
            }                                                             \
        }                                                                 \
        if (code_in(code_map, offset, sizeof stored)) {                   \
            stored_size = sizeof stored;                                  \
            goto code_stored;                                             \
        }                                                                 \
        VESK_NEXT();                                                      \
    } while (0)

h_sb:
    VESK_STORE(uint8_t, limit8, aot_store8_slow, RT);
h_sh:
    VESK_STORE(uint16_t, limit16, aot_store16_slow, RT);
h_sw:
    VESK_STORE(uint32_t, limit32, aot_store32_slow, RT);
h_swc1:
    VESK_STORE(uint32_t, limit32, aot_store32_slow, std::bit_cast<uint32_t>(ctx.fpr[op->rt]));
h_swl:
    address = RS + op->imm;
    ctx.pc = op->pc;
    runtime.memory.aot_store_word_left(address, RT);
    offset = ram_offset(address & ~3u);
    if (offset <= limit8 && code_in(code_map, offset, 4)) {
        stored_size = 4;
        goto code_stored;
    }
    VESK_NEXT();
h_swr:
    address = RS + op->imm;
    ctx.pc = op->pc;
    runtime.memory.aot_store_word_right(address, RT);
    offset = ram_offset(address & ~3u);
    if (offset <= limit8 && code_in(code_map, offset, 4)) {
        stored_size = 4;
        goto code_stored;
    }
    VESK_NEXT();

h_mfc1:
    VESK_RT(std::bit_cast<uint32_t>(ctx.fpr[op->rd]));
h_mtc1:
    ctx.fpr[op->rd] = std::bit_cast<float>(RT);
    VESK_NEXT();
h_cfc1:
    VESK_RT(ctx.fcr31);
h_ctc1:
    ctx.fcr31 = RT & 0x0181FFFFu;
    VESK_NEXT();

// Single precision: fd is the sa field, fs rd and ft rt. The host's
// arithmetic rounds to nearest as the plain executor's does; only the
// conversions to words read the rounding mode.
#define FS ctx.fpr[op->rd]
#define FT ctx.fpr[op->rt]
#define VESK_FD(value)             \
    do {                           \
        ctx.fpr[op->sa] = (value); \
        VESK_NEXT();               \
    } while (0)
h_add_s:
    VESK_FD(guest_add(FS, FT));
h_sub_s:
    VESK_FD(guest_sub(FS, FT));
h_mul_s:
    VESK_FD(fpu_multiply(FS, FT));
h_div_s:
    VESK_FD(guest_div(FS, FT));
h_sqrt_s:
    VESK_FD(std::sqrt(FS));
h_abs_s:
    VESK_FD(std::bit_cast<float>(std::bit_cast<uint32_t>(FS) & 0x7FFFFFFFu));
h_mov_s:
    VESK_FD(std::bit_cast<float>(std::bit_cast<uint32_t>(FS)));
h_neg_s:
    VESK_FD(std::bit_cast<float>(std::bit_cast<uint32_t>(FS) ^ 0x80000000u));
// trunc.w.s, the conversion of C's casts, of a value in range: the host's
// truncating conversion, which no rounding mode touches.
h_float_to_word : {
    const float x = FS;
    if ((op->imm == 1 || (op->imm == 4 && (ctx.fcr31 & 3) == 1)) && std::fabs(x) < 2147483648.0f) {
        VESK_FD(std::bit_cast<float>(static_cast<uint32_t>(static_cast<int32_t>(x))));
    }
    VESK_FD(std::bit_cast<float>(ctx.fpu_float_to_word(x, op->imm)));
}
h_cvt_s_w:
    VESK_FD(static_cast<float>(static_cast<int32_t>(std::bit_cast<uint32_t>(FS))));
h_c_cond_s:
    if (fpu_condition(FS, FT, op->imm)) {
        ctx.fcr31 |= kFcr31Condition;
    } else {
        ctx.fcr31 &= ~kFcr31Condition;
    }
    VESK_NEXT();
#undef VESK_FD
#undef FT
#undef FS

// The VFPU: loads and stores of whole registers, moves, the prefixes, and
// the common arithmetic with its prefixes; the rest runs in the plain
// executor.
h_lvs:
    address = RS + op->imm;
    offset = ram_offset(address);
    if (offset > limit32) {
        goto h_fallback;
    }
    {
        uint32_t value;
        std::memcpy(&value, ram + offset, sizeof value);
        ctx.vfpr[VESK_LANES[0]] = std::bit_cast<float>(value);
    }
    VESK_NEXT();
h_svs:
    address = RS + op->imm;
    offset = ram_offset(address);
    if (offset > limit32 || slow_stores) {
        goto h_fallback;
    }
    std::memcpy(ram + offset, &ctx.vfpr[VESK_LANES[0]], sizeof(float));
    if (code_in(code_map, offset, 4)) {
        stored_size = 4;
        goto code_stored;
    }
    VESK_NEXT();
h_lvq_column:
    address = RS + op->imm;
    offset = ram_offset(address);
    if (offset > limit32 - 12) {
        goto h_fallback;
    }
    std::memcpy(&ctx.vfpr[op->rd], ram + offset, 4 * sizeof(float));
    VESK_NEXT();
h_lvq_matrix:
    address = RS + op->imm;
    offset = ram_offset(address);
    if (offset > limit32 || limit32 - offset < 60) {
        goto h_lvq_column;
    }
    std::memcpy(&ctx.vfpr[op[0].rd], ram + offset, 4 * sizeof(float));
    std::memcpy(&ctx.vfpr[op[1].rd], ram + offset + 16, 4 * sizeof(float));
    std::memcpy(&ctx.vfpr[op[2].rd], ram + offset + 32, 4 * sizeof(float));
    std::memcpy(&ctx.vfpr[op[3].rd], ram + offset + 48, 4 * sizeof(float));
    op += 3;
    VESK_NEXT();
h_svq_column:
    address = RS + op->imm;
    offset = ram_offset(address);
    if (offset > limit32 - 12 || slow_stores) {
        goto h_fallback;
    }
    std::memcpy(ram + offset, &ctx.vfpr[op->rd], 4 * sizeof(float));
    if (code_in(code_map, offset, 16)) {
        stored_size = 16;
        goto code_stored;
    }
    VESK_NEXT();
h_lvq:
    address = RS + op->imm;
    offset = ram_offset(address);
    if (offset > limit32 - 12) {
        goto h_fallback;
    }
    {
        const uint8_t* lane = VESK_LANES;
        float values[4];
        std::memcpy(values, ram + offset, sizeof values);
        for (uint32_t i = 0; i < 4; ++i) {
            ctx.vfpr[lane[i]] = values[i];
        }
    }
    VESK_NEXT();
h_svq:
    address = RS + op->imm;
    offset = ram_offset(address);
    if (offset > limit32 - 12 || slow_stores) {
        goto h_fallback;
    }
    {
        const uint8_t* lane = VESK_LANES;
        const float values[4] = {ctx.vfpr[lane[0]], ctx.vfpr[lane[1]], ctx.vfpr[lane[2]], ctx.vfpr[lane[3]]};
        std::memcpy(ram + offset, values, sizeof values);
    }
    if (code_in(code_map, offset, 16)) {
        stored_size = 16;
        goto code_stored;
    }
    VESK_NEXT();

#define VESK_VFPU_LANES(sources, lane, vector) \
    vfpu_per_lane<sources>(ctx, VESK_LANES, op->sa, op->flags, &block->prefix_forms[op->imm & 3], \
                           lane, vector)
h_vadd:
    VESK_VFPU_LANES(2, [](float s, float t) { return guest_add(s, t); }, [](Float4 s, Float4 t) { return s + t; });
    VESK_NEXT();
h_vsub:
    VESK_VFPU_LANES(2, [](float s, float t) { return guest_sub(s, t); }, [](Float4 s, Float4 t) { return s - t; });
    VESK_NEXT();
h_vmul:
    VESK_VFPU_LANES(2, [](float s, float t) { return guest_mul(s, t); }, [](Float4 s, Float4 t) { return s * t; });
    VESK_NEXT();
h_vdiv:
    VESK_VFPU_LANES(2, [](float s, float t) { return guest_div(s, t); }, [](Float4 s, Float4 t) { return s / t; });
    VESK_NEXT();
h_vmov:
    VESK_VFPU_LANES(1, [](float s, float) { return s; }, [](Float4 s, Float4) { return s; });
    VESK_NEXT();
h_vabs:
    VESK_VFPU_LANES(
        1, [](float s, float) { return std::bit_cast<float>(std::bit_cast<uint32_t>(s) & 0x7FFFFFFFu); },
        [](Float4 s, Float4) { return on_bits(s, [](Word4 w) { return w & 0x7FFFFFFFu; }); });
    VESK_NEXT();
h_vneg:
    VESK_VFPU_LANES(
        1, [](float s, float) { return std::bit_cast<float>(std::bit_cast<uint32_t>(s) ^ 0x80000000u); },
        [](Float4 s, Float4) { return on_bits(s, [](Word4 w) { return w ^ 0x80000000u; }); });
    VESK_NEXT();
#undef VESK_VFPU_LANES
h_vscl : {
    if (!vfpu_prefixes_at_rest(ctx, op->flags)) {
        ctx.execute_vfpu_vscl(op->rd, op->rs, op->rt, op->sa);
        VESK_NEXT();
    }
    const uint8_t* lane = VESK_LANES;
    const float t = ctx.vfpr[lane[4]];
    if ((op->flags & kColumns) != 0) {
        Float4 v;
        std::memcpy(&v, &ctx.vfpr[lane[0]], sizeof v);
        const Float4 scale = {t, t, t, t};
        Float4 r = v * scale;
        if (any_nan(r)) {
            for (uint32_t i = 0; i < 4; ++i) {
                r[i] = guest_mul(v[i], t);
            }
        }
        std::memcpy(&ctx.vfpr[lane[8]], &r, sizeof r);
        VESK_NEXT();
    }
    float out[4];
    for (uint32_t i = 0; i < op->sa; ++i) {
        out[i] = guest_mul(ctx.vfpr[lane[i]], t);
    }
    for (uint32_t i = 0; i < op->sa; ++i) {
        ctx.vfpr[lane[8 + i]] = out[i];
    }
    VESK_NEXT();
}
h_vdot : {
    if (!vfpu_prefixes_at_rest(ctx, op->flags)) {
        ctx.execute_vfpu_vdot(op->rd, op->rs, op->rt, op->sa);
        VESK_NEXT();
    }
    const uint8_t* lane = VESK_LANES;
#if defined(__SSE2__)
    // The context's own code on vectors gathered here, not through memory.
    if (dot_mode == 0 && op->sa >= 3) {
        const float* v = ctx.vfpr;
        float result;
        if ((op->flags & kColumns) != 0) {
            result = vfpu_dot::dot_truncating<4>(_mm_loadu_ps(v + lane[0]), _mm_loadu_ps(v + lane[4]));
        } else if (op->sa == 3) {
            result = vfpu_dot::dot_truncating<3>(_mm_setr_ps(v[lane[0]], v[lane[1]], v[lane[2]], 0.0f),
                                                 _mm_setr_ps(v[lane[4]], v[lane[5]], v[lane[6]], 0.0f));
        } else {
            result = vfpu_dot::dot_truncating<4>(_mm_setr_ps(v[lane[0]], v[lane[1]], v[lane[2]], v[lane[3]]),
                                                 _mm_setr_ps(v[lane[4]], v[lane[5]], v[lane[6]], v[lane[7]]));
        }
        ctx.vfpr[lane[8]] = result;
        VESK_NEXT();
    }
#endif
    float sv[4] = {};
    float tv[4] = {};
    if ((op->flags & kColumns) != 0) {
        std::memcpy(sv, &ctx.vfpr[lane[0]], sizeof sv);
        std::memcpy(tv, &ctx.vfpr[lane[4]], sizeof tv);
    } else {
        for (uint32_t i = 0; i < op->sa; ++i) {
            sv[i] = ctx.vfpr[lane[i]];
            tv[i] = ctx.vfpr[lane[4 + i]];
        }
    }
    // The context's own code, for the same reason as vmmul's below.
    ctx.vfpr[lane[8]] = dot_mode == 0 ? AllegrexContext::vfpu_dot_psp(sv, tv, op->sa)
                                      : AllegrexContext::vfpu_dot_prefixed(sv, tv, op->sa);
    VESK_NEXT();
}
h_vconst : {
    float out[4];
    for (uint32_t i = 0; i < 4; ++i) {
        out[i] = ((op->imm >> i) & 1) != 0 ? 1.0f : 0.0f;
    }
    vfpu_result(ctx, VESK_LANES + 8, op->sa, out);
    VESK_NEXT();
}
h_vcrs_t : {
    const uint8_t* lane = VESK_LANES;
    if (vfpu_prefixes_at_rest(ctx, op->flags)) {
        const float* v = ctx.vfpr;
        const Float4 a = {v[lane[1]], v[lane[2]], v[lane[0]], 0.0f};
        const Float4 b = {v[lane[6]], v[lane[4]], v[lane[5]], 0.0f};
        Float4 product = a * b;
        if (any_nan(product)) {
            for (uint32_t i = 0; i < 3; ++i) {
                product[i] = guest_mul(a[i], b[i]);
            }
        }
        ctx.vfpr[lane[8]] = product[0];
        ctx.vfpr[lane[9]] = product[1];
        ctx.vfpr[lane[10]] = product[2];
        VESK_NEXT();
    }
    float sv[4];
    float tv[4];
    vfpu_source(ctx, lane, 3, kVfpuPrefixS, sv);
    vfpu_source(ctx, lane + 4, 3, kVfpuPrefixT, tv);
    const float out[3] = {guest_mul(sv[1], tv[2]), guest_mul(sv[2], tv[0]), guest_mul(sv[0], tv[1])};
    vfpu_result(ctx, lane + 8, 3, out);
    VESK_NEXT();
}
// Whole matrix rows in host vectors where the layouts allow; the plain
// executor's own code otherwise and for a result with a NaN: what NaN of
// two a sum keeps depends on the order of its operands, which the compiler
// may choose anew in a copy.
h_vmmul:
    if ((op->imm >> 8) == 0 || !matrix_product4(ctx, VESK_LANES, op->imm >> 8)) {
        ctx.execute_vfpu_vmmul(op->rd, op->rs, op->rt, op->sa);
    }
    VESK_NEXT();
h_vtfm : {
    const uint32_t forms = op->imm >> 8;
    if (forms != 0 && vfpu_prefixes_at_rest(ctx, op->flags)) {
        const uint8_t* lanes = VESK_LANES;
        const bool consecutive_result = (forms & 0x10) != 0;
        if ((forms & 3) == kRowsAreElements ? transform4<true>(ctx, lanes, op->sa, consecutive_result)
                                            : transform4<false>(ctx, lanes, op->sa, consecutive_result)) {
            VESK_NEXT();
        }
    }
    ctx.execute_vfpu_vtfm(op->rd, op->rs, op->rt, op->sa, op->imm & 0xFF);
    VESK_NEXT();
}
h_vfpu_context:
    switch (static_cast<Op>(op->op)) {
    case Op::Vmidt:
    case Op::Vmconst: ctx.execute_vfpu_matrix_init(op->rd, op->sa, op->imm); break;
    case Op::Vmmov: ctx.execute_vfpu_vmmov(op->rd, op->rs, op->sa); break;
    case Op::Vocp: ctx.execute_vfpu_vocp(op->rd, op->rs, op->sa); break;
    case Op::Vhorizontal: ctx.execute_vfpu_horizontal(op->rd, op->rs, op->sa, op->imm != 0); break;
    case Op::Vrot: ctx.execute_vfpu_vrot(op->rd, op->rs, op->sa, op->imm); break;
    case Op::Vhdp: ctx.execute_vfpu_vhdp(op->rd, op->rs, op->rt, op->sa); break;
    case Op::Vcmp: ctx.execute_vfpu_vcmp(op->rs, op->rt, op->sa, op->imm); break;
    case Op::Vminmax: ctx.execute_vfpu_vminmax(op->rd, op->rs, op->rt, op->sa, op->imm != 0); break;
    case Op::Vcompare3: ctx.execute_vfpu_compare3(op->rd, op->rs, op->rt, op->sa, op->imm); break;
    case Op::Vcmov: ctx.execute_vfpu_vcmov(op->rd, op->rs, op->sa, op->imm & 7, (op->imm & 8) != 0); break;
    case Op::Vmscl: ctx.execute_vfpu_vmscl(op->rd, op->rs, op->rt, op->sa); break;
    default: ctx.execute_vfpu_cross_quat(op->rd, op->rs, op->rt, op->sa); break;
    }
    VESK_NEXT();
h_mfv : {
    const uint32_t reg = op->imm;
    RT = reg < 128 ? std::bit_cast<uint32_t>(ctx.vfpr[AllegrexContext::vfpu_index(reg)])
                   : (reg < 144 ? ctx.vfpu_ctrl[reg - 128] : 0u);
    VESK_NEXT();
}
h_mtv:
    if (op->imm < 128) {
        ctx.vfpr[AllegrexContext::vfpu_index(op->imm)] = std::bit_cast<float>(RT);
    } else {
        ctx.vfpu_ctrl[op->imm - 128] = RT;
    }
    VESK_NEXT();
h_vpfx:
    ctx.vfpu_ctrl[op->sa] = op->imm;
    VESK_NEXT();
h_vflush:
    reset_vfpu_prefixes(ctx);
    VESK_NEXT();

#undef VESK_VFPU_BINARY

// Branches: the delay slot follows as the next operation, then the end.
h_beq:
    link_reg = 0;
    target = RS == RT ? op->imm : op->pc + 8;
    VESK_NEXT();
h_bne:
    link_reg = 0;
    target = RS != RT ? op->imm : op->pc + 8;
    VESK_NEXT();
h_blez:
    link_reg = 0;
    target = static_cast<int32_t>(RS) <= 0 ? op->imm : op->pc + 8;
    VESK_NEXT();
h_bgtz:
    link_reg = 0;
    target = static_cast<int32_t>(RS) > 0 ? op->imm : op->pc + 8;
    VESK_NEXT();
h_bltz:
    link_reg = 0;
    target = static_cast<int32_t>(RS) < 0 ? op->imm : op->pc + 8;
    VESK_NEXT();
h_bgez:
    link_reg = 0;
    target = static_cast<int32_t>(RS) >= 0 ? op->imm : op->pc + 8;
    VESK_NEXT();
h_j:
    link_reg = 0;
    target = op->imm;
    VESK_NEXT();
h_jal:
    link_reg = 31;
    saved_link = r[31];
    r[31] = op->pc + 8;
    target = op->imm;
    VESK_NEXT();
h_jr:
    link_reg = 0;
    target = RS;
    VESK_NEXT();
h_jalr:
    target = RS;
    link_reg = op->rd;
    saved_link = r[op->rd];
    r[op->rd] = op->pc + 8;
    VESK_NEXT();
h_bc1f:
    link_reg = 0;
    target = (ctx.fcr31 & kFpuConditionBit) == 0 ? op->imm : op->pc + 8;
    VESK_NEXT();
h_bc1t:
    link_reg = 0;
    target = (ctx.fcr31 & kFpuConditionBit) != 0 ? op->imm : op->pc + 8;
    VESK_NEXT();
// Likely forms not taken skip their delay slot.
h_bc1fl:
    link_reg = 0;
    if ((ctx.fcr31 & kFpuConditionBit) != 0) {
        n += op->count;
        pc = op->pc + 8;
        slot = 1;
        goto chain;
    }
    target = op->imm;
    VESK_NEXT();
h_bc1tl:
    link_reg = 0;
    if ((ctx.fcr31 & kFpuConditionBit) == 0) {
        n += op->count;
        pc = op->pc + 8;
        slot = 1;
        goto chain;
    }
    target = op->imm;
    VESK_NEXT();
h_branch : {
    const BranchOutcome outcome = resolve_branch(ctx, static_cast<Op>(op->op), RS, RT, op->imm, 0, op->word, 0);
    link_reg = outcome.link;
    saved_link = r[outcome.link];
    if (outcome.link != 0) {
        r[outcome.link] = op->pc + 8;
    }
    if (!outcome.taken && outcome.likely) {
        n += op->count;
        pc = op->pc + 8;
        slot = 1;
        goto chain;
    }
    target = outcome.taken ? outcome.target : op->pc + 8;
    VESK_NEXT();
}

#undef VESK_STORE
#undef VESK_LOAD
#undef VESK_LANES
#undef RT
#undef RS
#undef VESK_RT
#undef VESK_RD
#undef VESK_NEXT
}

}  // namespace

RunResult run(Runtime& runtime, AllegrexContext& ctx, uint64_t budget, WatchHook watch,
              const Continuation* continuation) {
    BlockCache& cache = g_cache;
    if (cache.handlers == nullptr) {
        execute_blocks(nullptr, ctx, 0, nullptr, nullptr, &cache.handlers);
    }
    prepare_cache(cache);
    // Guest memory may have been written by anything since the last call:
    // handlers, copies, file reads, overlay installs.
    ++cache.epoch;
    ++cache.runs;
    return execute_blocks(&runtime, ctx, budget, watch, continuation, nullptr);
}

}  // namespace ambrel::interpreter_engine
