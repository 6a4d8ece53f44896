// Applying recorded records to replay targets. Every payload is checked in
// full before any target sees it, and every count read from it is widened
// to 64 bits before it is multiplied, so a crafted file can neither make a
// target read past its payload nor hand a backend a draw the interpreter
// could never make.
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "core/guest_memory.h"
#include "diagnostics/gerec_reader.h"
#include "diagnostics/replay_target.h"

namespace vesk::replay {

using gerec::Kind;
using kelvane::gpu::BlockTransfer;
using kelvane::gpu::DrawCall;

namespace {

// The GE's transfer size registers hold 10 bits.
constexpr uint32_t kLargestTransferSide = 1024;

// Runs `step` on every target, adding its time to the target's.
template <typename Step>
void on_targets(Targets& targets, Step step) {
    // Targets run one after another, so each time covers only that target's own step. For memory
    // records that is the copy into guest memory, not backend work.
    for (const std::unique_ptr<ReplayTarget>& target : targets) {
        const auto started = std::chrono::steady_clock::now();
        step(*target);
        target->ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
}

// The interpreter's promises to a backend: indices stay below the vertices
// they index, and raw vertex bytes are either absent or count x stride.
bool draw_keeps_invariants(const DrawCall& draw, uint32_t raw_bytes) {
    // The product is taken in 64 bits because a 32-bit one can wrap onto a matching size: 131074 x
    // 32768 would come out as 65536.
    if (raw_bytes != 0 && raw_bytes != uint64_t{draw.raw_vertex_count} * draw.raw_vertex_stride) {
        return false;
    }
    // Indices refer to whichever vertex form the draw carries, so the limit comes from that one.
    // With 3 vertices, index 2 passes and 3 is refused; a draw without indices passes.
    const uint64_t vertices = draw.raw_vertices != nullptr ? draw.raw_vertex_count : draw.vertices.size();
    for (uint16_t index : draw.indices) {
        if (index >= vertices) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Only builds the exception; the caller throws it. The number counts through the whole recording,
// not within a frame.
BadFile record_error(uint64_t number, uint8_t kind, const std::string& message) {
    return BadFile("record " + std::to_string(number) + " (" + gerec::kind_name(static_cast<Kind>(kind)) +
                   "): " + message);
}

// Does the guest memory half of a block transfer that apply_record has already given to the
// backend. It is held back until the next record that is not Memory, so Memory records directly
// behind the transfer are in place when the copy reads its source.
void complete_pending_transfer(ReplayTarget& target) {
    if (!target.pending_set) {
        return;
    }
    // Cleared first, so the transfer is carried out once even if the loop below returns early.
    target.pending_set = false;
    const BlockTransfer& t = target.pending;
    const uint32_t bpp = t.bytes_per_pixel;
    const uint64_t row = uint64_t{t.width} * bpp;
    // Strides count pixels, not bytes. With source 0x04000000, 4 bytes per pixel, x 16, y 2 and
    // stride 512, the offset is 4 * (16 + 1024) = 4160, giving 0x04001040.
    uint32_t source = t.src_address + bpp * (t.src_x + t.src_y * t.src_stride);
    uint32_t destination = t.dst_address + bpp * (t.dst_x + t.dst_y * t.dst_stride);
    for (uint32_t y = 0; y < t.height; ++y) {
        const uint8_t* from = std::as_const(*target.memory).raw_pointer(source, row);
        uint8_t* to = target.memory->raw_pointer(destination, row);
        if (from == nullptr || to == nullptr) {
            // One row outside guest memory ends the whole transfer. Rows already copied stay, and
            // the counter goes up once per transfer, not per row.
            ++target.transfers_outside;
            return;
        }
        // Source and destination lie in the same guest memory and a row may overlap itself, which
        // memcpy does not allow.
        std::memmove(to, from, static_cast<size_t>(row));
        source += t.src_stride * bpp;
        destination += t.dst_stride * bpp;
    }
}

// Decodes the record once and then applies it to each target, so both backends get identical
// input. Fields must be read in the order they were written, and the reader's failed flag is
// tested after the last read. A malformed record throws BadFile, though a transfer still pending
// from an earlier record is completed before that.
void apply_record(uint64_t number, const RecordEntry& entry, Targets& targets) {
    const auto kind = static_cast<Kind>(entry.kind);
    if (kind != Kind::Memory) {
        // Memory records are exempt because their bytes may be the source of the pending transfer;
        // completing it first would copy the old contents.
        on_targets(targets, [](ReplayTarget& target) { complete_pending_transfer(target); });
    }
    gerec::Reader reader(entry.payload, entry.length);
    switch (kind) {
    case Kind::Memory: {
        const uint32_t address = reader.u32();
        const uint32_t length = reader.u32();
        const uint8_t* bytes = reader.bytes(length);
        if (reader.failed) {
            throw record_error(number, entry.kind, "the bytes are cut short");
        }
        on_targets(targets, [&](ReplayTarget& target) {
            // The block is written whole or not at all. Falling outside guest memory is counted
            // for the closing report and does not stop the replay.
            if (uint8_t* to = target.memory->raw_pointer(address, length)) {
                std::memcpy(to, bytes, length);
            } else {
                target.bytes_outside += length;
            }
        });
        break;
    }
    case Kind::Words: {
        const uint32_t address = reader.u32();
        const uint32_t stride = reader.u32();
        const uint32_t count = reader.u32();
        // Widened before multiplying: a count of 0x40000001 times 4 would wrap to 4 in 32 bits,
        // and the loop below would read far past the payload.
        const uint8_t* words = reader.bytes(uint64_t{count} * 4);
        if (reader.failed) {
            throw record_error(number, entry.kind, "the words are cut short");
        }
        on_targets(targets, [&](ReplayTarget& target) {
            for (uint32_t i = 0; i < count; ++i) {
                // The payload packs the words together while the guest addresses are stride bytes
                // apart: with stride 2048, word 3 goes to address + 6144. Each word is checked by
                // itself, so some can land while others are counted as outside.
                if (uint8_t* to = target.memory->raw_pointer(address + i * stride, 4)) {
                    std::memcpy(to, words + uint64_t{i} * 4, 4);
                } else {
                    target.bytes_outside += 4;
                }
            }
        });
        break;
    }
    case Kind::DisplayList:
        on_targets(targets, [](ReplayTarget& target) { target.backend->begin_display_list(); });
        break;
    case Kind::Draw: {
        gerec::RecordedDraw draw;
        reader.get(draw);
        if (reader.failed || !draw_keeps_invariants(draw.draw, static_cast<uint32_t>(draw.raw.size()))) {
            throw record_error(number, entry.kind, "the draw does not parse");
        }
        on_targets(targets, [&](ReplayTarget& target) { target.backend->submit(draw.draw, *target.memory); });
        break;
    }
    case Kind::Transfer: {
        BlockTransfer transfer;
        reader.get(transfer);
        // Larger sides than the registers hold would let one record keep
        // the copy going for billions of rows.
        if (reader.failed || transfer.width > kLargestTransferSide || transfer.height > kLargestTransferSide) {
            throw record_error(number, entry.kind, "the transfer does not parse");
        }
        on_targets(targets, [&](ReplayTarget& target) {
            target.backend->block_transfer(transfer, *target.memory);
            // The backend sees the transfer while guest memory still holds the state from before
            // the copy. The pending copy is kept per target because each has its own memory.
            target.pending = transfer;
            target.pending_set = true;
        });
        break;
    }
    case Kind::ReadBack: {
        const uint32_t address = reader.u32();
        if (reader.failed) {
            throw record_error(number, entry.kind, "no address");
        }
        on_targets(targets,
                   [&](ReplayTarget& target) { target.backend->read_back_framebuffer(address, *target.memory); });
        break;
    }
    case Kind::WriteBackFrame:
        on_targets(targets, [](ReplayTarget& target) { target.backend->write_back_frame(*target.memory); });
        break;
    case Kind::WriteBackDepth: {
        const uint32_t first = reader.u32();
        const uint32_t second = reader.u32();
        const uint32_t third = reader.u32();
        // The value is not used, but it has to be read to bring the reader to the reason text
        // behind it.
        reader.flag();
        const std::string reason = reader.text();
        if (reader.failed) {
            throw record_error(number, entry.kind, "the arguments do not parse");
        }
        on_targets(targets, [&](ReplayTarget& target) {
            // An empty recorded reason is passed on as a null pointer. Otherwise the pointer is
            // into the local string, which lives until all targets have been called.
            target.backend->write_back_depth(first, second, third, *target.memory,
                                             reason.empty() ? nullptr : reason.c_str());
        });
        break;
    }
    case Kind::Upload: {
        const uint32_t address = reader.u32();
        const uint32_t width = reader.u32();
        const uint32_t height = reader.u32();
        const uint8_t* pixels = reader.bytes(uint64_t{width} * height * 4);
        if (reader.failed) {
            throw record_error(number, entry.kind, "the pixels are cut short");
        }
        // The recorded rows are packed without gaps, so the width also serves as the stride.
        on_targets(targets,
                   [&](ReplayTarget& target) { target.backend->upload_frame(address, pixels, width, height, width); });
        break;
    }
    default:
        // Kinds not handled above change nothing themselves, but they have already completed a
        // pending transfer at the top.
        break;
    }
}

}  // namespace vesk::replay
