// sceAtrac3plus: the six decoding contexts, the RIFF header, loop, skip and
// end points, the streaming window the game refills, and the handlers.
// Streamed file bytes are copied to the host as the game adds them, so
// decoding never reads the ring buffer a second time.
#include "movie/atrac.h"
#include "movie/atrac_header.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/env.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "movie/movie_trace.h"

namespace kelvane::audio {

namespace {

using namespace atrac_error;
using ambrel::hex32;

// Ids given to the game are indices below this number. sceAtracSetData also uses it to tell an id
// from an error code.
constexpr uint32_t kSlots = 6;
constexpr uint32_t kCodecTypeAtrac3 = 0x1001;

// Adapts AtracDecoder to the interface the contexts hold. It is used when no factory has been set.
class FfmpegFrameDecoder final : public AtracFrameDecoder {
public:
    bool open(AtracCodec codec, uint32_t channels, uint32_t block_align,
              std::span<const uint8_t> extradata) override {
        return decoder.open(codec, channels, block_align, extradata);
    }
    bool is_open() const override { return decoder.is_open(); }
    AtracCodec codec() const override { return decoder.codec(); }
    uint64_t decode(std::span<const uint8_t> packet, int16_t* out) override {
        return decoder.decode(packet, out);
    }
    void reset() override { decoder.reset(); }

private:
    AtracDecoder decoder;
};

// Holds the replacement factory. It is empty until set_atrac_decoder_factory fills it.
AtracDecoderFactory& decoder_factory() {
    static AtracDecoderFactory factory;
    return factory;
}

std::unique_ptr<AtracFrameDecoder> make_decoder() {
    if (decoder_factory()) return decoder_factory()();
    return std::make_unique<FfmpegFrameDecoder>();
}

// The file's header, as read, and the decoding and streaming state over it.
struct AtracContext : AtracHeader {
    // False for a slot that sceAtracGetAtracID has only reserved; checked() turns such a slot away
    // from handlers that need a file.
    bool has_data = false;
    uint32_t buffer_addr = 0;
    uint32_t buffer_size = 0;
    // 0 plays on to the end, a positive number counts the jumps back still to come, and a negative
    // one is not counted down, so it loops without end.
    int32_t loop_num = 0;
    // The next sample to hand out, counted from the first audible one. The decoder's own count is
    // `skip` samples ahead of it.
    int32_t position = 0;
    std::unique_ptr<AtracFrameDecoder> decoder = make_decoder();
    // The frame the decoder's internal state is ready for. Asking for another one means a reset
    // first.
    int64_t next_frame = 0;
    // The frame whose samples are in frame_pcm, or -1 for none.
    int64_t cached_frame = -1;
    std::vector<int16_t> frame_pcm;
    bool streamed = false;
    // File offset just past the last byte copied to the host. It does not move back on a loop.
    uint32_t stored_end = 0;
    // File offset of the next byte the game should add. Unlike stored_end, it returns to the loop
    // start once the file's end has been added.
    uint32_t write_pos = 0;
    // How often adding has gone back to the loop start, and below it how often decoding has. They
    // differ while one side is ahead, and comparing the two sides needs both.
    int32_t write_wraps = 0;
    int32_t decode_wraps = 0;
    // File offset of stored[0]. It grows as decoded bytes are dropped from the front.
    uint32_t stored_start = 0;
    std::vector<uint8_t> stored;
    uint32_t codec_type = 0x1000;
    bool low_level_open = false;
    uint32_t low_level_frame_bytes = 0;
    uint32_t low_level_out_channels = 2;

    uint32_t samples_per_frame() const { return max_frame_samples(codec); }

    // Where the frame holding sample s starts in the file.
    uint32_t frame_offset(int64_t s) const {
        // The skipped samples take up space in the file, so they count towards the frame number.
        // With 2048 samples per frame, skip 368, block_align 376 and data_offset 100, sample 2000
        // is in frame 2368 / 2048 = 1, at offset 476.
        const uint64_t frame = static_cast<uint64_t>(std::max<int64_t>(s + skip, 0)) / samples_per_frame();
        return static_cast<uint32_t>(frame * block_align + data_offset);
    }
};

// An empty pointer marks a free id. The contexts are owned here, so resetting a pointer frees the
// decoder and the stored bytes.
std::array<std::unique_ptr<AtracContext>, kSlots>& atrac_slots() {
    static std::array<std::unique_ptr<AtracContext>, kSlots> slots;
    return slots;
}

bool trace_enabled() {
    static const bool enabled = env_set("TRACE_ATRAC");
    return enabled;
}

// The handlers end through this call whether tracing is on or not, because it is where their
// result is passed on with ctx. A path that returned without it would leave the game without an
// answer.
void trace_atrac_call(ambrel::AllegrexContext& ctx, const char* name, uint32_t result,
                      const std::string& detail) {
    movie::trace_and_finish(trace_enabled(), ctx, "[atrac] ", name, result, detail, 4);
}

// An output word the game may leave out with address 0. An address outside
// guest memory is skipped too: a bad pointer from the game must not end the
// run.
void store_out(ambrel::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (address != 0 && memory.contains(address, 4)) memory.store32(address, value);
}

// The streamed bytes the game has just added at `address`. Bytes added again
// after a wrap are stored already and are not copied a second time. False,
// and nothing recorded, when they are not all in guest memory: the count is
// the game's, and a host copy of bytes that cannot be there would let one
// bad word allocate gigabytes.
bool atrac_add_stream(ambrel::GuestMemory& memory, AtracContext& c, uint32_t address, uint32_t n) {
    if (!memory.contains(address, n)) return false;
    // True while the game adds bytes for the first time. After a wrap write_pos is behind
    // stored_end, and only the counters move.
    if (c.write_pos >= c.stored_end) {
        // With nothing stored, the copy starts at stored_end, which is 0 for a new file and the
        // frame's offset after a reset of the play position.
        if (c.stored.empty()) c.stored_start = c.stored_end;
        const size_t at = c.stored.size();
        c.stored.resize(at + n);
        memory.copy_out(address, std::span<uint8_t>(c.stored.data() + at, n));
        c.stored_end += n;
    }
    c.write_pos += n;
    // The end of the file has been added while a loop is still due, so the game is asked next for
    // the frame that holds the loop start.
    if (c.write_pos >= c.file_size && c.loop_start >= 0 && c.loop_num != 0) {
        c.write_pos = c.frame_offset(c.loop_start);
        c.write_wraps += 1;
    }
    return true;
}

// The bytes from the frame of the loop start to the end of the file, which is what one wrap is
// worth in the totals below. It is 0 when that frame is not inside the file.
uint64_t loop_span(const AtracContext& c) {
    const uint32_t loop_offset = c.frame_offset(std::max(c.loop_start, 0));
    return c.file_size > loop_offset ? c.file_size - loop_offset : 0;
}

// A running total that does not fall at a wrap. With file_size 10000 and the loop frame at 2000,
// the span is 8000: just before the wrap the total is 10000, and after it 8000 + 2000, the same.
int64_t written_bytes(const AtracContext& c, uint32_t write_pos) {
    return static_cast<int64_t>(c.write_wraps) * static_cast<int64_t>(loop_span(c)) + write_pos;
}

// The same kind of total for the decoding side, up to the start of the frame that holds
// `position`. That frame counts as not yet used, so its bytes are not given up too early.
int64_t consumed_bytes(const AtracContext& c) {
    return static_cast<int64_t>(c.decode_wraps) * static_cast<int64_t>(loop_span(c)) +
           c.frame_offset(c.position);
}

int32_t remaining_frames(const AtracContext& c) {
    // -1 says nothing more needs to be added: the file was in the buffer from the start, or its
    // last byte has been added and no wrap has reopened it.
    if (!c.streamed || c.write_pos >= c.file_size) return -1;
    const int64_t written = written_bytes(c, c.write_pos);
    const int64_t consumed = consumed_bytes(c);
    if (written <= consumed) return 0;
    // Whole frames only: 5000 written and 1240 consumed with a block_align of 376 leave 10.
    return static_cast<int32_t>((written - consumed) / c.block_align);
}

// One piece of the ring the game may fill: where to write, how many bytes at most without a break,
// and the file offset they must come from.
struct Window {
    uint32_t address = 0;
    uint32_t bytes = 0;
    uint32_t file_offset = 0;
};

// The file's header stays at the front of the buffer, and only the space behind data_offset is
// reused as a ring.
uint32_t ring_bytes(const AtracContext& c) {
    return c.buffer_size > c.data_offset ? c.buffer_size - c.data_offset : 0;
}

// Both sceAtracGetStreamDataInfo and sceAtracAddStreamData use this, so the address the game was
// told is the one its bytes are read from, as long as the state has not changed in between.
Window write_window(const AtracContext& c) {
    if (!c.streamed) return {c.buffer_addr, 0, c.file_size};
    const uint32_t ring_frames = ring_bytes(c) / c.block_align;
    const uint64_t ring = uint64_t{ring_frames} * c.block_align;
    // Less than one frame of space means a ring of no frames. Leaving here also keeps the
    // remainders below from dividing by zero.
    if (ring_bytes(c) < c.block_align) return {c.buffer_addr, 0, c.write_pos};
    // During the first bytes of a file write_pos may still be inside the header, which is not part
    // of the ring.
    const uint32_t wp = std::max(c.write_pos, c.data_offset);
    const uint64_t rel = wp - c.data_offset;
    const int64_t pending = std::max<int64_t>(written_bytes(c, wp) - consumed_bytes(c), 0);
    uint64_t bytes = 0;
    if (static_cast<uint64_t>(pending) < ring) {
        const uint64_t to_end = c.file_size > wp ? c.file_size - wp : 0;
        // The smallest of three limits: the rest of the file, the distance to the ring's physical
        // end, and the free space. With a ring of 3760 bytes filled once and four frames of 376
        // decoded, 2256 bytes are pending, so 1504 are free and may be written from the ring's
        // start.
        bytes = std::min({to_end, ring - rel % ring, ring - static_cast<uint64_t>(pending)});
    }
    // The ring is a whole number of frames, so a frame is not split at its end. Leftover bytes at
    // the end of the buffer stay unused.
    const uint64_t address = uint64_t{c.buffer_addr} + c.data_offset + rel % c.block_align +
                             ((rel / c.block_align) % ring_frames) * c.block_align;
    return {static_cast<uint32_t>(address), static_cast<uint32_t>(bytes), wp};
}

// The bytes of frame i, from the host copy of a streamed file or from the
// game's buffer; empty when they are not there.
std::span<const uint8_t> frame_bytes(const ambrel::GuestMemory& memory, const AtracContext& c, int64_t i) {
    const uint64_t offset = static_cast<uint64_t>(i) * c.block_align + c.data_offset;
    if (c.streamed) {
        // The whole frame must lie inside the host copy. This fails both for bytes not added yet
        // and for bytes already dropped.
        if (c.stored_start > offset || offset + c.block_align > c.stored_start + c.stored.size()) return {};
        return {c.stored.data() + (offset - c.stored_start), c.block_align};
    }
    // A frame must end before the audio data does and also within the buffer the game named.
    const uint64_t limit = std::min<uint64_t>(uint64_t{c.data_offset} + c.data_size, c.buffer_size);
    if (offset + c.block_align > limit) return {};
    const uint8_t* bytes = memory.raw_pointer(static_cast<uint32_t>(c.buffer_addr + offset), c.block_align);
    if (!bytes) return {};
    return {bytes, c.block_align};
}

// Fills frame_pcm, which must already have room for two channels of a full frame. False means
// missing bytes or a decoder that gave no samples; with missing bytes the decoder is not called.
bool atrac_decode_frame(const ambrel::GuestMemory& memory, AtracContext& c, int64_t i) {
    const std::span<const uint8_t> bytes = frame_bytes(memory, c, i);
    if (bytes.empty()) return false;
    return c.decoder->decode(bytes, c.frame_pcm.data()) > 0;
}

// What the next decode call delivers: `count` sample pairs from `offset` inside one frame. It
// stays within a single frame, so a call may return fewer than a full frame.
struct Step {
    bool looping = false;
    int32_t limit = 0;
    int64_t frame = 0;
    uint32_t offset = 0;
    uint32_t count = 0;
};

Step next_step(const AtracContext& c) {
    Step step;
    // A position already past the loop end plays on to the end of the track, even with loops left.
    step.looping = c.loop_start >= 0 && c.loop_num != 0 && c.position <= c.loop_end;
    step.limit = step.looping ? c.loop_end : c.end_sample;
    const int64_t at = int64_t{c.position} + c.skip;
    step.frame = at / c.samples_per_frame();
    step.offset = static_cast<uint32_t>(at % c.samples_per_frame());
    // The limit is the last sample to play, not the one after it, hence the 1.
    const int64_t to_limit = int64_t{step.limit} - c.position + 1;
    // With 2048 samples per frame and skip 368, position 0 gives frame 0, offset 368 and count
    // 1680. The next call starts at 1680, which is frame 1, offset 0 and count 2048.
    step.count = static_cast<uint32_t>(std::clamp<int64_t>(to_limit, 0, c.samples_per_frame() - step.offset));
    return step;
}

// Either a slot id or an error code in `result`, with the text for the trace.
struct Outcome {
    uint32_t result = 0;
    std::string detail;
};

std::string signed_text(int32_t value) { return std::to_string(value); }

// Reads the header of a file whose first `read_size` bytes are in the
// buffer, and puts a context for it into the slot `id` (the first free one
// when none is given). On an error the slot keeps what it had.
Outcome atrac_parse_stream(ambrel::GuestMemory& memory, std::optional<uint32_t> id, uint32_t buffer,
                           uint32_t read_size, uint32_t buffer_size, bool force_stream) {
    if (read_size > buffer_size) return {bad_size, "read size past the buffer"};
    // A RIFF file starts with twelve bytes: the tag, the size and the form type.
    if (read_size <= 11) return {bad_size, "bad header"};
    // Only the part that can hold the header is copied, so a large read size does not cause a
    // large host copy.
    std::vector<uint8_t> bytes(std::min(read_size, atrac_header_limit));
    if (!memory.contains(buffer, bytes.size())) return {bad_file, "the buffer is outside guest memory"};
    memory.copy_out(buffer, bytes);
    AtracHeader header;
    if (const uint32_t error = parse_atrac_header(bytes, header)) return {error, "bad header"};
    // Built apart from the table and moved in as the last step, which is how a failed call leaves
    // the slot untouched. On success the old context is replaced whole, so position and loop_num
    // start again at 0.
    auto c = std::make_unique<AtracContext>();
    static_cast<AtracHeader&>(*c) = std::move(header);
    // A buffer smaller than the file can only be played as a stream. The halfway call forces this
    // even when the buffer would hold the whole file.
    c->streamed = force_stream || buffer_size < c->file_size;
    if (!c->decoder->open(c->codec, c->channels, c->block_align, c->extradata)) {
        return {bad_parameters, "decoder refused the stream"};
    }
    // Interleaved left and right samples, hence twice the frame's length.
    c->frame_pcm.assign(2 * c->samples_per_frame(), 0);

    auto& slots = atrac_slots();
    if (!id) {
        for (uint32_t i = 0; i < kSlots; ++i) {
            if (!slots[i]) {
                id = i;
                break;
            }
        }
        if (!id) return {no_free_slot, ""};
    }
    c->has_data = true;
    c->buffer_addr = buffer;
    c->buffer_size = buffer_size;
    // The bytes read so far count as the first piece of the stream, header included, so write_pos
    // starts at read_size.
    if (c->streamed && !atrac_add_stream(memory, *c, buffer, read_size)) {
        return {bad_file, "the bytes read are outside guest memory"};
    }
    std::string detail = "file=" + std::to_string(c->file_size) + " align=" + std::to_string(c->block_align) +
                         " channels=" + std::to_string(c->channels) + " end=" + signed_text(c->end_sample) +
                         " loop=" + signed_text(c->loop_start) + ".." + signed_text(c->loop_end) +
                         " skip=" + std::to_string(c->skip);
    if (c->streamed) {
        detail += " streamed, " + std::to_string(read_size) + " of it in a buffer of " + std::to_string(buffer_size);
    }
    slots[*id] = std::move(c);
    return {*id, detail};
}

// The common checks: an id past the table, an empty slot and, unless the
// function asks only for an occupied slot, a context without a file.
AtracContext* checked(ambrel::AllegrexContext& ctx, const char* name, bool needs_data = true) {
    const uint32_t id = ctx.gpr[kA0];
    if (id >= kSlots) {
        trace_atrac_call(ctx, name, bad_id, "");
        return nullptr;
    }
    AtracContext* c = atrac_slots()[id].get();
    if (!c || (needs_data && !c->has_data)) {
        trace_atrac_call(ctx, name, no_context, "");
        return nullptr;
    }
    return c;
}

void sceAtracSetDataAndGetID(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    // There is no separate read size in this call: A1 is passed both as the bytes read and as the
    // buffer's size.
    const Outcome out =
        atrac_parse_stream(runtime.memory, std::nullopt, ctx.gpr[kA0], ctx.gpr[kA1], ctx.gpr[kA1], false);
    trace_atrac_call(ctx, "sceAtracSetDataAndGetID", out.result, out.detail);
}

void sceAtracSetHalfwayBufferAndGetID(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    const Outcome out =
        atrac_parse_stream(runtime.memory, std::nullopt, ctx.gpr[kA0], ctx.gpr[kA1], ctx.gpr[kA2], true);
    trace_atrac_call(ctx, "sceAtracSetHalfwayBufferAndGetID", out.result, out.detail);
}

void sceAtracGetAtracID(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    auto& slots = atrac_slots();
    for (uint32_t i = 0; i < kSlots; ++i) {
        if (!slots[i]) {
            // Reserves the id with no file. The codec type matters to the low-level calls, which
            // choose the decoder by it.
            slots[i] = std::make_unique<AtracContext>();
            slots[i]->codec_type = ctx.gpr[kA0];
            trace_atrac_call(ctx, "sceAtracGetAtracID", i, "");
            return;
        }
    }
    trace_atrac_call(ctx, "sceAtracGetAtracID", no_free_slot, "");
}

void sceAtracSetData(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    if (!checked(ctx, "sceAtracSetData", false)) return;
    const Outcome out =
        atrac_parse_stream(runtime.memory, ctx.gpr[kA0], ctx.gpr[kA1], ctx.gpr[kA2], ctx.gpr[kA2], false);
    // The parser returns the slot id on success, but this call answers 0. Error codes are not
    // below kSlots, so the comparison separates the two.
    const uint32_t result = out.result < kSlots ? 0 : out.result;
    trace_atrac_call(ctx, "sceAtracSetData", result, out.detail);
}

// Opens the context's decoder for raw frames without a file header. The parameter block is three
// words: source channels, output channels and bytes per frame.
void sceAtracLowLevelInitDecoder(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracLowLevelInitDecoder", false);
    if (!c) return;
    const uint32_t block = ctx.gpr[kA1];
    if (!runtime.memory.contains(block, 12)) {
        trace_atrac_call(ctx, "sceAtracLowLevelInitDecoder", bad_parameters, "");
        return;
    }
    const uint32_t source_channels = runtime.memory.load32(block);
    const uint32_t out_channels = runtime.memory.load32(block + 4);
    const uint32_t frame_bytes = runtime.memory.load32(block + 8);
    const bool atrac3 = c->codec_type == kCodecTypeAtrac3;
    std::vector<uint8_t> extradata;
    if (atrac3) {
        // Set for stereo frames of up to 192 bytes: 192 gives 1 and 193 gives 0. The decoder needs
        // extradata here because there is no header to take it from; ATRAC3plus is opened with
        // none.
        const uint8_t joint = source_channels == 2 && frame_bytes < 193 ? 1 : 0;
        extradata = {1, 0, 0x00, 0x04, 0, 0, joint, 0, joint, 0, 1, 0, 0, 0};
    }
    // A refused open leaves the flag false, and sceAtracLowLevelDecode then answers with an error
    // instead of using the decoder.
    c->low_level_open = c->decoder->open(atrac3 ? AtracCodec::atrac3 : AtracCodec::atrac3plus, source_channels,
                                         frame_bytes, extradata);
    c->low_level_frame_bytes = frame_bytes;
    // A value other than 1 is treated as stereo, so the decode call has only two layouts to write.
    c->low_level_out_channels = out_channels == 1 ? 1 : 2;
    std::string detail = std::string(atrac3 ? "ATRAC3" : "ATRAC3plus") + " channels=" +
                         std::to_string(source_channels) + " out=" + std::to_string(out_channels) +
                         " frame=" + std::to_string(frame_bytes);
    if (!c->low_level_open) detail += " (the decoder refused it)";
    trace_atrac_call(ctx, "sceAtracLowLevelInitDecoder", c->low_level_open ? 0 : bad_parameters, detail);
}

void sceAtracLowLevelDecode(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracLowLevelDecode", false);
    if (!c) return;
    if (!c->low_level_open) {
        trace_atrac_call(ctx, "sceAtracLowLevelDecode", bad_parameters, "");
        return;
    }
    ambrel::GuestMemory& memory = runtime.memory;
    const uint32_t source = ctx.gpr[kA1];
    const uint32_t pcm = ctx.gpr[kA3];
    const uint32_t pairs_per_frame = max_frame_samples(c->decoder->codec());
    std::vector<int16_t> decoded(2 * pairs_per_frame, 0);
    uint64_t samples = 0;
    // A source outside guest memory or a frame size of 0 skips the decoder, and the call goes on
    // with no samples.
    if (const uint8_t* bytes = memory.raw_pointer(source, c->low_level_frame_bytes);
        bytes && c->low_level_frame_bytes > 0) {
        samples = c->decoder->decode({bytes, c->low_level_frame_bytes}, decoded.data());
    }
    // In bytes, two per sample: 2048 pairs make 8192 for stereo and 4096 for mono.
    const uint32_t written = static_cast<uint32_t>(samples * c->low_level_out_channels * 2);
    if (samples > 0 && memory.contains(pcm, written)) {
        for (uint64_t i = 0; i < samples; ++i) {
            // The decoder's output is read as pairs whatever the source's channels are. The 32-bit
            // type lets the mono sum be formed without overflow before it is halved.
            const int32_t left = decoded[2 * i];
            const int32_t right = decoded[2 * i + 1];
            if (c->low_level_out_channels == 1) {
                memory.store16(static_cast<uint32_t>(pcm + 2 * i), static_cast<uint16_t>((left + right) / 2));
            } else {
                memory.store16(static_cast<uint32_t>(pcm + 4 * i), static_cast<uint16_t>(left));
                memory.store16(static_cast<uint32_t>(pcm + 4 * i + 2), static_cast<uint16_t>(right));
            }
        }
    }
    // The frame counts as consumed even when nothing was decoded, so a game that advances by this
    // number gets past a bad frame.
    store_out(memory, ctx.gpr[kA2], c->low_level_frame_bytes);
    store_out(memory, ctx.gpr[kT0], samples > 0 ? written : 0);
    trace_atrac_call(ctx, "sceAtracLowLevelDecode", 0, samples > 0 ? "" : "nothing decoded");
}

// Accepts the call and changes no context.
void sceAtracReinit(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    trace_atrac_call(ctx, "sceAtracReinit", 0, "");
}

void sceAtracReleaseAtracID(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    if (!checked(ctx, "sceAtracReleaseAtracID", false)) return;
    // Frees the decoder and the stored bytes and makes the id available again.
    atrac_slots()[ctx.gpr[kA0]].reset();
    trace_atrac_call(ctx, "sceAtracReleaseAtracID", 0, "");
}

// Delivers the samples planned by next_step: it decodes the frame unless it is still cached,
// copies the part asked for, moves the position, handles the loop, and drops stream bytes no
// longer needed. Missing data gives silence and success, so the track's timing goes on.
void sceAtracDecodeData(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracDecodeData");
    if (!c) return;
    ambrel::GuestMemory& memory = runtime.memory;
    const uint32_t pcm = ctx.gpr[kA1];
    const uint32_t samples_out = ctx.gpr[kA2];
    const uint32_t end_out = ctx.gpr[kA3];
    const uint32_t remain_out = ctx.gpr[kT0];
    // Written before the end check so that the early return also reports it. On the normal path it
    // is replaced below, after the position has moved.
    store_out(memory, remain_out, static_cast<uint32_t>(remaining_frames(*c)));
    if (c->position > c->end_sample) {
        store_out(memory, samples_out, 0);
        store_out(memory, end_out, 1);
        trace_atrac_call(ctx, "sceAtracDecodeData", all_decoded, "");
        return;
    }
    const Step step = next_step(*c);
    std::string silent;
    // A frame may be delivered in parts, for example when a limit falls inside it. Decoding it
    // twice would disturb the decoder's state.
    if (step.frame != c->cached_frame) {
        if (step.frame != c->next_frame) {
            // After a jump the decoder's state belongs to another place in the track. The two
            // frames before the target are decoded first because a frame's output depends on those
            // before it. Their results are not checked: missing ones only make the start less
            // exact.
            c->decoder->reset();
            for (int64_t f = std::max<int64_t>(step.frame - 2, 0); f < step.frame; ++f) {
                atrac_decode_frame(memory, *c, f);
            }
        }
        // Cleared first so that a decode giving fewer samples does not leave the previous frame's
        // sound behind them.
        std::fill(c->frame_pcm.begin(), c->frame_pcm.end(), 0);
        if (!atrac_decode_frame(memory, *c, step.frame)) {
            std::fill(c->frame_pcm.begin(), c->frame_pcm.end(), 0);
            silent = " (silent)";
            if (c->streamed) {
                log_once("atrac-underrun",
                         "[atrac] a streamed track was decoded past the data the game had added; that frame is "
                         "silent");
            }
        }
        // Set after a failed frame too, so the next one is taken as its successor and does not
        // cause a reset.
        c->next_frame = step.frame + 1;
        c->cached_frame = step.frame;
    }
    // Four bytes per pair of 16-bit samples. When the output is absent or outside guest memory the
    // samples are dropped, but the position still moves.
    if (pcm != 0 && memory.contains(pcm, uint64_t{step.count} * 4)) {
        memory.copy_in(pcm, std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(c->frame_pcm.data() + 2 * step.offset),
                                uint64_t{step.count} * 4));
    }
    const int32_t at = c->position;
    c->position += static_cast<int32_t>(step.count);
    // With loop_num 1 the first pass of the loop end jumps back and leaves 0, so the second pass
    // plays on to end_sample.
    if (step.looping && c->position > step.limit) {
        c->position = c->loop_start;
        c->decode_wraps += 1;
        if (c->loop_num > 0) c->loop_num -= 1;
    }
    if (c->streamed) {
        // The stream bytes to keep start two frames before a sample, because the restart above
        // decodes those two first.
        const auto keep_from = [&](int32_t sample) {
            return std::max<int64_t>(int64_t{c->frame_offset(sample)} - 2 * int64_t{c->block_align}, 0);
        };
        int64_t keep = keep_from(c->position);
        // A file with loop points keeps its bytes from the loop start on, even when loop_num is 0,
        // since sceAtracSetLoopNum may still turn the loop on.
        if (c->loop_start >= 0) keep = std::min(keep, keep_from(c->loop_start));
        if (keep > c->stored_start) {
            // Not more than is stored: after a jump the wanted offset can lie beyond the host
            // copy.
            const uint64_t drop = std::min<uint64_t>(keep - c->stored_start, c->stored.size());
            c->stored.erase(c->stored.begin(), c->stored.begin() + static_cast<ptrdiff_t>(drop));
            c->stored_start += static_cast<uint32_t>(drop);
        }
    }
    // The end is flagged together with the last samples. A further call gets all_decoded and no
    // samples.
    const bool ended = c->position > c->end_sample;
    store_out(memory, samples_out, step.count);
    store_out(memory, end_out, ended ? 1 : 0);
    store_out(memory, remain_out, static_cast<uint32_t>(remaining_frames(*c)));
    trace_atrac_call(ctx, "sceAtracDecodeData", 0,
                     "at=" + std::to_string(at) + " count=" + std::to_string(step.count) +
                         " next=" + std::to_string(c->position) + silent + (ended ? " end" : ""));
}

void sceAtracGetRemainFrame(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetRemainFrame");
    if (!c) return;
    const int32_t remain = remaining_frames(*c);
    store_out(runtime.memory, ctx.gpr[kA1], static_cast<uint32_t>(remain));
    trace_atrac_call(ctx, "sceAtracGetRemainFrame", 0, "remain=" + std::to_string(remain));
}

void sceAtracGetSoundSample(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetSoundSample");
    if (!c) return;
    // Without a loop the negative loop_start is passed on as it is.
    store_out(runtime.memory, ctx.gpr[kA1], static_cast<uint32_t>(c->end_sample));
    store_out(runtime.memory, ctx.gpr[kA2], static_cast<uint32_t>(c->loop_start));
    store_out(runtime.memory, ctx.gpr[kA3], static_cast<uint32_t>(c->loop_end));
    trace_atrac_call(ctx, "sceAtracGetSoundSample", 0, "");
}

void sceAtracGetBitrate(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetBitrate");
    if (!c) return;
    const uint32_t out = ctx.gpr[kA1];
    const uint32_t kbps = atrac_bitrate(c->codec, c->block_align);
    // The game always passes an output here; one that is not in guest memory
    // is answered as a bad argument rather than ending the run.
    if (!runtime.memory.contains(out, 4)) {
        trace_atrac_call(ctx, "sceAtracGetBitrate", no_data, "kbps=" + std::to_string(kbps));
        return;
    }
    runtime.memory.store32(out, kbps);
    trace_atrac_call(ctx, "sceAtracGetBitrate", 0, "kbps=" + std::to_string(kbps));
}

void sceAtracSetLoopNum(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracSetLoopNum");
    if (!c) return;
    // Loop points come from the file, so a file without them cannot be told to loop.
    if (c->loop_start < 0) {
        trace_atrac_call(ctx, "sceAtracSetLoopNum", no_loop, "");
        return;
    }
    c->loop_num = static_cast<int32_t>(ctx.gpr[kA1]);
    // The whole file had been added before the loop was asked for, so atrac_add_stream did not
    // wrap. Doing it here reopens the write window at the loop start; otherwise the game would be
    // told there is nothing more to add.
    if (c->streamed && c->write_pos >= c->file_size && c->loop_num != 0) {
        c->write_pos = c->frame_offset(c->loop_start);
        c->write_wraps += 1;
    }
    trace_atrac_call(ctx, "sceAtracSetLoopNum", 0, "");
}

void sceAtracGetLoopStatus(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetLoopStatus");
    if (!c) return;
    store_out(runtime.memory, ctx.gpr[kA1], static_cast<uint32_t>(c->loop_num));
    // 1 while a jump back is still due, which needs both loop points and a count other than 0.
    store_out(runtime.memory, ctx.gpr[kA2], c->loop_num != 0 && c->loop_start >= 0 ? 1 : 0);
    trace_atrac_call(ctx, "sceAtracGetLoopStatus", 0, "");
}

void sceAtracGetNextDecodePosition(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetNextDecodePosition");
    if (!c) return;
    if (c->position > c->end_sample) {
        trace_atrac_call(ctx, "sceAtracGetNextDecodePosition", all_decoded, "");
        return;
    }
    store_out(runtime.memory, ctx.gpr[kA1], static_cast<uint32_t>(c->position));
    trace_atrac_call(ctx, "sceAtracGetNextDecodePosition", 0, "position=" + std::to_string(c->position));
}

void sceAtracGetStreamDataInfo(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetStreamDataInfo");
    if (!c) return;
    const Window w = write_window(*c);
    store_out(runtime.memory, ctx.gpr[kA1], w.address);
    store_out(runtime.memory, ctx.gpr[kA2], w.bytes);
    store_out(runtime.memory, ctx.gpr[kA3], w.file_offset);
    trace_atrac_call(ctx, "sceAtracGetStreamDataInfo", 0,
                     "write=" + hex32(w.address) + " bytes=" + std::to_string(w.bytes) +
                         " from=" + std::to_string(w.file_offset));
}

void sceAtracGetInternalErrorInfo(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    if (!checked(ctx, "sceAtracGetInternalErrorInfo")) return;
    // The error word is always 0 here.
    store_out(runtime.memory, ctx.gpr[kA1], 0);
    trace_atrac_call(ctx, "sceAtracGetInternalErrorInfo", 0, "");
}

void sceAtracGetSecondBufferInfo(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    if (!checked(ctx, "sceAtracGetSecondBufferInfo")) return;
    store_out(runtime.memory, ctx.gpr[kA1], 0);
    store_out(runtime.memory, ctx.gpr[kA2], 0);
    trace_atrac_call(ctx, "sceAtracGetSecondBufferInfo", no_second_buffer, "");
}

void sceAtracAddStreamData(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracAddStreamData");
    if (!c) return;
    const uint32_t n = ctx.gpr[kA1];
    if (!c->streamed) {
        // With the file fully in the buffer, adding nothing is accepted and adding anything is an
        // error.
        trace_atrac_call(ctx, "sceAtracAddStreamData", n == 0 ? 0 : no_data, "not streamed");
        return;
    }
    // Worked out again from the current state, so the count is checked against the room there is
    // now, and the bytes are read from the address sceAtracGetStreamDataInfo would give.
    const Window w = write_window(*c);
    if (n > w.bytes) {
        trace_atrac_call(ctx, "sceAtracAddStreamData", no_data,
                         "more than the " + std::to_string(w.bytes) + " bytes there was room for");
        return;
    }
    if (!atrac_add_stream(runtime.memory, *c, w.address, n)) {
        trace_atrac_call(ctx, "sceAtracAddStreamData", no_data, "the bytes are outside guest memory");
        return;
    }
    trace_atrac_call(ctx, "sceAtracAddStreamData", 0,
                     "written=" + std::to_string(c->stored_end) + " next=" + std::to_string(c->write_pos));
}

void sceAtracGetNextSample(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetNextSample");
    if (!c) return;
    // Uses the same next_step as sceAtracDecodeData, so the number is the count the next decode
    // will deliver.
    const uint32_t samples = c->position > c->end_sample ? 0 : next_step(*c).count;
    store_out(runtime.memory, ctx.gpr[kA1], samples);
    trace_atrac_call(ctx, "sceAtracGetNextSample", 0, "samples=" + std::to_string(samples));
}

// Where the bytes from the frame holding sample s go in the game's buffer.
uint32_t reset_address(const AtracContext& c, uint32_t frame_offset) {
    const uint32_t ring_frames = ring_bytes(c) / c.block_align;
    // At least one slot, so that a buffer too small for a frame does not cause a division by zero
    // below.
    const uint32_t slots = ring_bytes(c) >= c.block_align ? ring_frames : 1;
    const uint64_t rel = frame_offset > c.data_offset ? frame_offset - c.data_offset : 0;
    return static_cast<uint32_t>(uint64_t{c.buffer_addr} + c.data_offset + rel % c.block_align +
                                 ((rel / c.block_align) % slots) * c.block_align);
}

// end_sample itself is playable, so it counts as valid.
bool valid_sample(const AtracContext& c, int32_t sample) { return sample >= 0 && sample <= c.end_sample; }

void sceAtracGetBufferInfoForResetting(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracGetBufferInfoForResetting");
    if (!c) return;
    const int32_t sample = static_cast<int32_t>(ctx.gpr[kA1]);
    const uint32_t record = ctx.gpr[kA2];
    if (record == 0 || !runtime.memory.contains(record, 32)) {
        trace_atrac_call(ctx, "sceAtracGetBufferInfoForResetting", no_data, "");
        return;
    }
    if (!valid_sample(*c, sample)) {
        trace_atrac_call(ctx, "sceAtracGetBufferInfoForResetting", bad_sample, "");
        return;
    }
    // Eight words, four for each of two buffers. A file held whole needs no new bytes, so its
    // counts stay 0; the second group is the same in both cases.
    std::array<uint32_t, 8> words = {c->buffer_addr, 0, 0, c->file_size, c->buffer_addr, 0, 0, 0};
    if (c->streamed) {
        const uint32_t fo = c->frame_offset(sample);
        const uint32_t address = reset_address(*c, fo);
        const uint32_t ring = ring_bytes(*c) / c->block_align * c->block_align;
        // The game can write up to the end of the file or of the ring, whichever comes first. The
        // next word asks for at least one frame, or less when not even that fits.
        const uint32_t writable = std::min(c->file_size - fo, c->buffer_addr + c->data_offset + ring - address);
        words[0] = address;
        words[1] = writable;
        words[2] = std::min(c->block_align, writable);
        words[3] = fo;
    }
    for (uint32_t i = 0; i < words.size(); ++i) runtime.memory.store32(record + 4 * i, words[i]);
    trace_atrac_call(ctx, "sceAtracGetBufferInfoForResetting", 0, "");
}

// Moves playback to a sample. For a stream the game must already have written the bytes to the
// place sceAtracGetBufferInfoForResetting named, and A2 says how many.
void sceAtracResetPlayPosition(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    AtracContext* c = checked(ctx, "sceAtracResetPlayPosition");
    if (!c) return;
    const int32_t sample = static_cast<int32_t>(ctx.gpr[kA1]);
    if (!valid_sample(*c, sample)) {
        trace_atrac_call(ctx, "sceAtracResetPlayPosition", bad_sample, "");
        return;
    }
    if (c->streamed) {
        const uint32_t fo = c->frame_offset(sample);
        const uint32_t address = reset_address(*c, fo);
        const uint32_t added = std::min(c->buffer_size, ctx.gpr[kA2]);
        // Checked before anything is changed, so a refused call leaves the old stream playing.
        if (!runtime.memory.contains(address, added)) {
            trace_atrac_call(ctx, "sceAtracResetPlayPosition", no_data, "the bytes are outside guest memory");
            return;
        }
        // The order matters: with nothing stored, atrac_add_stream takes stored_end as the start
        // of the new copy, so it must already hold the new offset.
        c->stored.clear();
        c->stored_end = fo;
        c->write_pos = fo;
        c->write_wraps = 0;
        c->decode_wraps = 0;
        atrac_add_stream(runtime.memory, *c, address, added);
        // No frame number is -1, so the next decode resets the decoder. A file held whole needs
        // neither line: its cached frame stays correct, and a jump is noticed by comparing frame
        // numbers.
        c->next_frame = -1;
        c->cached_frame = -1;
    }
    c->position = sample;
    trace_atrac_call(ctx, "sceAtracResetPlayPosition", 0, "");
}

}  // namespace

// Affects contexts created from now on; existing ones keep the decoder they were made with.
void set_atrac_decoder_factory(AtracDecoderFactory factory) { decoder_factory() = std::move(factory); }

uint32_t atrac_bitrate(AtracCodec codec, uint32_t block_align) {
    // Computed in 64 bits: frames above 12,173 bytes overflow a 32-bit product.
    const uint64_t x = uint64_t{block_align} * 352800 / 1000;
    // Adding 8 and clearing the low four bits rounds to the nearest multiple of 16. For a
    // block_align of 376, x is 132652, x / 2048 is 64, and 72 & ~15 gives 64.
    if (codec == AtracCodec::atrac3plus) return static_cast<uint32_t>(((x / 2048) + 8) & ~uint64_t{15});
    // For a block_align of 192, x is 67737 and (67737 + 511) / 1024 gives 66.
    return static_cast<uint32_t>((x + 511) / 1024);
}

}  // namespace kelvane::audio

namespace kelvane {

// Without FFmpeg no handler is registered, even when a decoder factory has been set.
void register_atrac(HleRegistrar& registrar) {
    if (!audio::AtracDecoder::available()) {
        std::printf("Audio: built without FFmpeg; streamed music is silent\n");
        return;
    }
    // A fresh kernel starts with every slot empty.
    for (auto& slot : audio::atrac_slots()) slot.reset();
    constexpr const char* module = "sceAtrac3plus";
    using namespace audio;
    registrar.add(module, "sceAtracSetDataAndGetID", sceAtracSetDataAndGetID);
    registrar.add(module, "sceAtracSetHalfwayBufferAndGetID", sceAtracSetHalfwayBufferAndGetID);
    registrar.add(module, "sceAtracGetAtracID", sceAtracGetAtracID);
    registrar.add(module, "sceAtracSetData", sceAtracSetData);
    registrar.try_add(module, "sceAtracLowLevelInitDecoder", sceAtracLowLevelInitDecoder);
    registrar.try_add(module, "sceAtracLowLevelDecode", sceAtracLowLevelDecode);
    registrar.add(module, "sceAtracReinit", sceAtracReinit);
    registrar.add(module, "sceAtracReleaseAtracID", sceAtracReleaseAtracID);
    registrar.add(module, "sceAtracDecodeData", sceAtracDecodeData);
    registrar.add(module, "sceAtracGetRemainFrame", sceAtracGetRemainFrame);
    registrar.add(module, "sceAtracGetSoundSample", sceAtracGetSoundSample);
    registrar.add(module, "sceAtracGetBitrate", sceAtracGetBitrate);
    registrar.add(module, "sceAtracSetLoopNum", sceAtracSetLoopNum);
    registrar.add(module, "sceAtracGetLoopStatus", sceAtracGetLoopStatus);
    registrar.add(module, "sceAtracGetNextDecodePosition", sceAtracGetNextDecodePosition);
    registrar.add(module, "sceAtracGetStreamDataInfo", sceAtracGetStreamDataInfo);
    registrar.add(module, "sceAtracGetInternalErrorInfo", sceAtracGetInternalErrorInfo);
    registrar.add(module, "sceAtracGetSecondBufferInfo", sceAtracGetSecondBufferInfo);
    registrar.add(module, "sceAtracAddStreamData", sceAtracAddStreamData);
    registrar.add(module, "sceAtracGetNextSample", sceAtracGetNextSample);
    registrar.add(module, "sceAtracGetBufferInfoForResetting", sceAtracGetBufferInfoForResetting);
    registrar.add(module, "sceAtracResetPlayPosition", sceAtracResetPlayPosition);
}

}  // namespace kelvane
