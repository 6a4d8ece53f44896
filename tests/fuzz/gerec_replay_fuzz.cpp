// Loads damaged recordings and replays every frame of those that load into
// the null backend. The recording is a small sound one with every kind of
// record, with the input laid over it from the first record on; an empty
// input is the sound recording itself.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/guest_memory.h"
#include "diagnostics/gerec_format.h"
#include "diagnostics/gerec_writer.h"
#include "diagnostics/replay_recording.h"
#include "diagnostics/replay_target.h"
#include "tests/fuzz/laid_over.h"

namespace {

using vesk::gerec::Kind;
using vesk::gerec::Writer;
using vesk::replay::ReplayTarget;

// Appends one framed record to the file: the kind in one byte, the payload size in four, then the
// payload itself. The ReadBack record, with its single 32-bit address, thus takes 1 + 4 + 4 = 9
// bytes. Taking the size from the payload keeps the two in step when a record's fields change.
void record(std::vector<uint8_t>& file, Kind kind, const Writer& payload) {
    Writer frame;
    frame.u8(static_cast<uint8_t>(kind));
    frame.u32(static_cast<uint32_t>(payload.size()));
    file.insert(file.end(), frame.bytes.begin(), frame.bytes.end());
    file.insert(file.end(), payload.bytes.begin(), payload.bytes.end());
}

// Builds the recording in file order, each payload filled in its own Writer before record() frames
// it. The fields carry no names or tags, so their order and widths here must match what the reader
// expects.
std::vector<uint8_t> sound_recording() {
    std::vector<uint8_t> file(vesk::gerec::kMagic, vesk::gerec::kMagic + 8);
    file.insert(file.end(), {1, 0, 0, 0});
    Writer begin;
    begin.u32(1);
    begin.u32(1);
    begin.text("null");
    begin.text("VESK");
    begin.u64(0);
    begin.u64(0);
    record(file, Kind::Begin, begin);
    // An empty payload still gets its five-byte frame with size 0.
    record(file, Kind::DisplayList, {});
    Writer memory;
    memory.u32(ambrel::kVramBase + 0x1000);
    // The byte count has to agree with the loop below: four words of 4 bytes make 16.
    memory.u32(16);
    for (uint32_t i = 0; i < 4; ++i) memory.u32(0xFF000000 | i);
    record(file, Kind::Memory, memory);
    Writer words;
    words.u32(ambrel::kVramBase);
    words.u32(256);
    words.u32(2);
    words.u32(1);
    words.u32(2);
    record(file, Kind::Words, words);
    kelvane::gpu::DrawCall draw;
    draw.prim = kelvane::gpu::PrimitiveType::triangles;
    draw.vertices.resize(3);
    draw.indices = {0, 1, 2};
    draw.framebuffer_address = ambrel::kVramBase;
    draw.texture.enabled = true;
    draw.texture.address = ambrel::kVramBase + 0x1000;
    // The draw only points at these two arrays, so they must outlive the put() below. The 12 raw
    // bytes are 3 vertices times a stride of 4, and 96 floats is the full bone set.
    const uint8_t raw[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const float bones[96] = {};
    draw.raw_vertices = raw;
    draw.raw_vertex_count = 3;
    draw.raw_vertex_stride = 4;
    draw.bones = bones;
    Writer draw_payload;
    draw_payload.put(draw);
    record(file, Kind::Draw, draw_payload);
    Writer transfer;
    // Filled by position, so the order follows the fields of BlockTransfer. The first address is
    // the one the Memory record wrote to, which the draw also uses as its texture.
    transfer.put(kelvane::gpu::BlockTransfer{ambrel::kVramBase + 0x1000, 4, 0, 0, ambrel::kRamBase, 4, 0, 0, 4, 1, 4});
    record(file, Kind::Transfer, transfer);
    // The same payload goes in a second time, now after the transfer.
    record(file, Kind::Memory, memory);
    Writer address;
    address.u32(ambrel::kVramBase);
    record(file, Kind::ReadBack, address);
    record(file, Kind::WriteBackFrame, {});
    Writer depth;
    depth.u32(ambrel::kVramBase);
    depth.u32(ambrel::kVramBase + 0x110000);
    depth.u32(512);
    depth.flag(true);
    depth.text("fuzz");
    record(file, Kind::WriteBackDepth, depth);
    Writer upload;
    upload.u32(ambrel::kRamBase);
    upload.u32(2);
    upload.u32(1);
    upload.u64(0x1122334455667788ull);
    record(file, Kind::Upload, upload);
    Writer frame_end;
    frame_end.u32(1);
    frame_end.u32(ambrel::kVramBase);
    frame_end.u64(1);
    frame_end.u64(1);
    frame_end.u32(1);
    frame_end.u32(11);
    frame_end.u8(1);
    frame_end.u32(480);
    frame_end.u32(272);
    frame_end.u32(2);
    frame_end.u16(0x4D42);
    record(file, Kind::FrameEnd, frame_end);
    Writer end;
    end.u32(1);
    end.u64(13);
    record(file, Kind::End, end);
    return file;
}

// One target for the whole run: a fresh 32 MiB guest memory per input
// would cost more than the replay.
vesk::replay::Targets& targets() {
    static vesk::replay::Targets* const made = [] {
        // Cleared before the guest memory is constructed below, so a setting in the caller's
        // environment cannot reach it.
        unsetenv("AMBREL_WATCH_WRITE");
        auto* list = new vesk::replay::Targets;
        auto target = std::make_unique<ReplayTarget>("null");
        target->backend = kelvane::gpu::make_backend("null");
        std::string error;
        // The null check comes first, as initialize() is called through the pointer. Without a
        // backend no input could be replayed, so the run stops here.
        if (target->backend == nullptr || !target->backend->initialize({}, error)) {
            std::abort();
        }
        target->initialized = true;
        target->memory = std::make_unique<ambrel::GuestMemory>(0x02000000);
        list->push_back(std::move(target));
        return list;
    }();
    return *made;
}

}  // namespace

// Indexes the whole recording first, then applies it frame by frame to the shared target. BadFile
// is the one accepted refusal; another exception leaves the function and ends the run as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> sound = sound_recording();
    // The overlay starts behind the file header, so inputs damage records instead of being turned
    // away at the magic.
    std::vector<uint8_t> bytes = vesk_fuzz::laid_over(sound, data, size, vesk::gerec::kHeaderSize);
    vesk::replay::Targets& list = targets();
    try {
        // Indexing does not touch the targets, so a file refused here leaves them as they were.
        // The bytes are moved in and must not be used afterwards.
        const vesk::replay::Recording recording = vesk::replay::index_recording(std::move(bytes), "fuzz.gerec");
        for (const vesk::replay::RecordedFrame& frame : recording.frames) {
            // The range is half open: a frame from 2 to 5 applies records 2, 3 and 4.
            for (uint64_t number = frame.first_record; number < frame.frame_end; ++number) {
                vesk::replay::apply_record(number, recording.records[number], list);
            }
            vesk::replay::present_and_capture(*list[0], frame.display_address, "");
        }
    } catch (const vesk::replay::BadFile&) {
        // The message is the replay tool's to print.
    }
    // Reached after a refusal too. A replay that broke off midway may leave the flag set, and the
    // target lives on into the next input.
    list[0]->pending_set = false;
    return 0;
}
