// sceMpeg: the instances with their ring buffers, access units and decoding.
// Every guest record is checked before it is read or written: a bad pointer
// from the game answers an error (or skips the picture) instead of ending the
// run.
#include "movie/mpeg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"
#include "kernel/log.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "movie/colour_conversion.h"
#include "movie/decoders.h"
#include "movie/movie_trace.h"
#include "movie/psmf_demuxer.h"

namespace kelvane::movie {

namespace {

constexpr uint32_t kSmallWorkArea = 0x80610022;
constexpr uint32_t kInvalidValue = 0x806101FE;
constexpr uint32_t kNoData = 0x80618001;
// Must stay a power of two: sceMpegQueryStreamSize uses kPackBytes - 1 as a mask to test for whole
// packs.
constexpr uint32_t kPackBytes = 2048;
// Eleven 32-bit words. Handlers check this whole span once and then load or store single words of
// the record without a further check.
constexpr uint32_t kRingRecordBytes = 44;
// One decoded frame at its largest: 2048 stereo pairs of two 16-bit samples, 2048 x 2 x 2 = 8192
// bytes.
constexpr uint32_t kAudioOutBytes = 8192;
// Compared with the header's first word just as load32 returns it, without the byte swap that the
// header's size and offset words need.
constexpr uint32_t kPsmfMagic = 0x464D5350;

// The host side of one movie, keyed by the guest address passed as the handle. It lives from
// sceMpegCreate until sceMpegDelete, another create on the same handle, or a new registration. The
// get calls move a unit from the demuxer into a pending slot, and the decode calls empty that
// slot.
struct MpegInstance {
    uint32_t handle = 0;
    uint32_t work_area = 0;
    uint32_t ringbuffer = 0;
    // Length of the movie in packs, taken from its header; 0 means the length is not known, and
    // then only source_ended can end the stream.
    uint32_t stream_packets = 0;
    uint32_t packets_consumed = 0;
    std::map<uint32_t, uint32_t> streams;
    // Counts registrations and is not lowered when a stream is unregistered, so a later stream
    // gets a new handle value instead of one the game may still hold.
    uint32_t streams_registered = 0;
    PsmfDemuxer demuxer;
    AvcDecoder avc;
    audio::AtracDecoder atrac;
    std::optional<AccessUnit> pending_video;
    std::optional<AccessUnit> pending_audio;
    // The last picture the decoder gave out. The decoder leaves it untouched when no picture
    // comes, so its size stays usable for sceMpegAvcDecodeDetail and as a fallback stride.
    Picture picture;
    uint64_t pictures_decoded = 0;
    uint32_t frame_width = 0;
    uint32_t pixel_mode = 3;
    // The game's ring callback delivered nothing when asked for packs: the
    // movie file has ended even when the stream length was never queried.
    bool source_ended = false;
};

// The pictures written into YCbCr buffers, by buffer address, remembering
// only the most recently written buffers.
class PictureTable {
public:
    // The pointer leads into the table: a later put may overwrite or evict that picture, and clear
    // drops it. Copy the picture before a put if it is still needed afterwards.
    const Picture* find(uint32_t address) const {
        const auto it = pictures.find(address);
        return it == pictures.end() ? nullptr : &it->second;
    }

    // Both containers hold the same addresses. Removing the address from the order first keeps it
    // there once and makes a rewritten buffer the newest: with A, B, C stored, writing A again
    // gives B, C, A, so B is the next to be evicted.
    void put(uint32_t address, const Picture& picture) {
        std::erase(order, address);
        order.push_back(address);
        pictures[address] = picture;
        while (order.size() > kRememberedYcbcrBuffers) {
            pictures.erase(order.front());
            order.pop_front();
        }
    }

    void clear() {
        pictures.clear();
        order.clear();
    }

private:
    std::map<uint32_t, Picture> pictures;
    std::deque<uint32_t> order;
};

// Shared by all handlers in this file. last_stream_packets carries the length from a header
// queried before the instance exists over to the sceMpegCreate that follows. The pictures are kept
// per buffer address, not per instance, so deleting an instance does not drop them.
struct MpegState {
    std::map<uint32_t, std::unique_ptr<MpegInstance>> instances;
    uint32_t last_stream_packets = 0;
    PictureTable pictures;
};

MpegState& mpeg_state() {
    static MpegState state;
    return state;
}

// Returns a reference so that set_show_picture_hook can assign through it; the hook is null until
// then, and callers must test it first.
ShowPictureHook& show_hook() {
    static ShowPictureHook hook = nullptr;
    return hook;
}

// Besides tracing, this finishes the guest call with the result. Each path through a handler must
// therefore reach it exactly once, and outputs have to be stored before it.
void trace_mpeg_call(ambrel::AllegrexContext& ctx, const char* name, uint32_t result,
                     const std::string& note, uint32_t count) {
    trace_and_finish(ctx, "[mpeg] ", name, result, note, count);
}

MpegInstance* find_mpeg_instance(uint32_t handle) {
    auto& instances = mpeg_state().instances;
    const auto it = instances.find(handle);
    return it == instances.end() ? nullptr : it->second.get();
}

uint32_t arg(const ambrel::AllegrexContext& ctx, uint32_t reg) { return ctx.gpr[reg]; }

// An output word: false, writing nothing, when it does not lie in guest
// memory (a null pointer included).
bool store_out(ambrel::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (!memory.contains(address, 4)) return false;
    memory.store32(address, value);
    return true;
}

// An output the game may leave out with 0; false only for a non-zero address
// outside guest memory.
bool store_optional(ambrel::GuestMemory& memory, uint32_t address, uint32_t value) {
    return address == 0 || store_out(memory, address, value);
}

// Swaps the four bytes, because the movie header stores its numbers with the high byte first. The
// bytes 00 00 08 00 load as 0x00080000 and come back as 0x00000800, which is 2048.
uint32_t load_be32(const ambrel::GuestMemory& memory, uint32_t address) {
    const uint32_t le = memory.load32(address);
    return (le >> 24) | ((le >> 8) & 0xFF00) | ((le << 8) & 0xFF0000) | (le << 24);
}

// The frame buffer the game names through a pointer word; nothing when the
// word itself lies outside guest memory.
std::optional<uint32_t> buffer_pointer(const ambrel::GuestMemory& memory, uint32_t address) {
    if (!memory.contains(address, 4)) {
        log_once("mpeg-buffer-pointer", "[mpeg] a picture's buffer pointer at " + hex32(address) +
                                            " lies outside guest memory; the picture is skipped");
        return std::nullopt;
    }
    return memory.load32(address);
}

// A clipped picture still counts as written; this only leaves a note in the log, with the rows
// that did fit.
void note_clipped(const PictureWrite& written, const Picture& picture, uint32_t destination) {
    if (written.clipped) {
        log_once("mpeg-frame-clip", "[mpeg] the frame buffer at " + hex32(destination) + " holds " +
                                        std::to_string(written.rows) + " of the picture's " +
                                        std::to_string(picture.height) +
                                        " rows; the rows past guest memory are not written");
    }
}

// The three planes back to back, and the picture remembered for the
// conversion calls. False, writing nothing, when the buffer does not lie in
// one region of guest memory.
bool write_ycbcr(ambrel::GuestMemory& memory, uint32_t destination, const Picture& picture) {
    // For a 480x272 picture the planes take 130560 + 32640 + 32640 = 195840 bytes. Asking for the
    // pointer with the full total lets the three copies below run without checks of their own.
    const size_t total = picture.y.size() + picture.u.size() + picture.v.size();
    uint8_t* out = memory.raw_pointer(destination, total);
    if (out == nullptr) {
        log_once("mpeg-ycbcr-range", "[mpeg] a YCbCr buffer at " + hex32(destination) +
                                         " lies outside guest memory; the picture is skipped");
        return false;
    }
    std::memcpy(out, picture.y.data(), picture.y.size());
    std::memcpy(out + picture.y.size(), picture.u.data(), picture.u.size());
    std::memcpy(out + picture.y.size() + picture.u.size(), picture.v.data(), picture.v.size());
    // The conversion calls read this copy and not the guest bytes, so the buffer's address is what
    // identifies a picture. It is entered only after the copy succeeded; after a failed write the
    // table keeps whatever it held for that address.
    mpeg_state().pictures.put(destination, picture);
    return true;
}

// Picks the row width in order of preference: the one given with this call, the one given to
// sceMpegCreate, and last the width of the decoded picture. The last choice is only meaningful
// once a picture has been decoded.
uint32_t default_stride(uint32_t requested, const MpegInstance& instance) {
    if (requested != 0) return requested;
    if (instance.frame_width != 0) return instance.frame_width;
    return instance.picture.width;
}

// --- ring buffer ---

void sceMpegRingbufferQueryMemSize(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    // Counts 2152 bytes for each pack, 104 more than the pack's own 2048; 512 packs give 1101824.
    trace_mpeg_call(ctx, "sceMpegRingbufferQueryMemSize", arg(ctx, kA0) * 2152, "", 1);
}

void sceMpegRingbufferConstruct(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t ring = arg(ctx, kA0);
    if (!m.contains(ring, kRingRecordBytes)) {
        trace_mpeg_call(ctx, "sceMpegRingbufferConstruct", kInvalidValue, "", 6);
        return;
    }
    const uint32_t packets = arg(ctx, kA1);
    const uint32_t data = arg(ctx, kA2);
    // The record's words by byte offset: 0 capacity in packs, 4 read position, 8 write position,
    // 12 packs filled, 16 pack size, 20 data start, 24 callback, 28 callback argument, 32 data
    // end, 36 zero, 40 the handle that sceMpegCreate fills in. The other ring functions use these
    // offsets directly, so the order here must not change.
    const std::array<uint32_t, 11> words = {packets, 0, 0, 0, kPackBytes, data, arg(ctx, kT0),
                                            arg(ctx, kT1), data + packets * kPackBytes, 0, 0};
    for (size_t i = 0; i < words.size(); ++i) m.store32(ring + 4 * static_cast<uint32_t>(i), words[i]);
    trace_mpeg_call(ctx, "sceMpegRingbufferConstruct", 0, "", 6);
}

void sceMpegRingbufferDestruct(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    trace_mpeg_call(ctx, "sceMpegRingbufferDestruct", 0, "", 1);
}

// The filled word lies in guest memory and may exceed the capacity. A plain subtraction would then
// wrap: capacity 4 with 5 filled must give 0, not 0xFFFFFFFF.
uint32_t ring_free(uint32_t capacity, uint32_t filled) { return filled > capacity ? 0 : capacity - filled; }

void sceMpegRingbufferAvailableSize(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const ambrel::GuestMemory& m = rt.memory;
    const uint32_t ring = arg(ctx, kA0);
    if (!m.contains(ring, kRingRecordBytes)) {
        trace_mpeg_call(ctx, "sceMpegRingbufferAvailableSize", kInvalidValue, "", 1);
        return;
    }
    const uint32_t capacity = m.load32(ring);
    uint32_t free = ring_free(capacity, m.load32(ring + 12));
    // Applies only to a ring that is completely empty. A ring of 512 packs then reports 511 free
    // instead of 512 as long as a unit waits in the demuxer or in a pending slot. The capacity
    // test keeps a zero capacity from wrapping at the subtraction.
    if (free == capacity && capacity != 0) {
        // An empty ring reads as not quite empty while the movie still holds
        // data the game has not taken.
        for (const auto& [handle, instance] : mpeg_state().instances) {
            if (instance->ringbuffer != ring) continue;
            if (instance->demuxer.video_ready() || instance->demuxer.audio_ready() ||
                instance->pending_video || instance->pending_audio) {
                free = capacity - 1;
            }
            // The first instance bound to this ring settles the answer, whether or not it holds
            // data.
            break;
        }
    }
    trace_mpeg_call(ctx, "sceMpegRingbufferAvailableSize", free, "", 1);
}

// Works on each instance that uses the ring. A later delivery of at least one pack takes the mark
// back, so an empty answer from the callback is not final.
void mark_source(uint32_t ring, bool ended) {
    for (auto& [handle, instance] : mpeg_state().instances) {
        if (instance->ringbuffer == ring) instance->source_ended = ended;
    }
}

// Fills the ring through the game's callback, which gets one contiguous stretch at a time. With
// capacity 8, write position 6 and 5 packs to put, the callback is first asked for 2 packs at
// position 6. The continuation then calls this function again for the remaining 3 at position 0,
// with `done` carrying the 2 already delivered.
void ringbuffer_put(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx, uint32_t ring, uint32_t wanted,
                    uint32_t done) {
    ambrel::GuestMemory& m = rt.memory;
    const char* name = "sceMpegRingbufferPut";
    if (!m.contains(ring, kRingRecordBytes)) {
        trace_mpeg_call(ctx, name, kInvalidValue, "ring outside guest memory", 0);
        return;
    }
    const uint32_t capacity = m.load32(ring);
    const uint32_t batch = std::min(ring_free(capacity, m.load32(ring + 12)), wanted);
    // Also covers a capacity of 0, for which ring_free gives 0. Returning here keeps the modulo
    // below from dividing by zero.
    if (batch == 0) {
        trace_mpeg_call(ctx, name, done, "packets=" + std::to_string(done), 0);
        return;
    }
    // The write position comes from guest memory, so it is reduced to a valid slot before an
    // address is computed from it.
    const uint32_t pos = m.load32(ring + 8) % capacity;
    const uint32_t chunk = std::min(capacity - pos, batch);
    const uint32_t address = m.load32(ring + 20) + pos * kPackBytes;
    const uint32_t callback = m.load32(ring + 24);
    const uint32_t argument = m.load32(ring + 28);
    if (movie_trace_enabled()) {
        const std::string line = "[mpeg] ring callback " + hex32(callback) + "(" + hex32(address) + ", " +
                                 std::to_string(chunk) + ", " + hex32(argument) + ")\n";
        std::fputs(line.c_str(), stderr);
    }
    if (callback == 0) {
        trace_mpeg_call(ctx, name, kInvalidValue, "no callback", 0);
        return;
    }
    // Runs once the guest callback has returned. The counts are captured by value, so they do not
    // depend on this stack frame; rt is captured by reference and has to outlive the callback.
    auto resume = [&rt, ring, batch, chunk, done](ambrel::AllegrexContext& c, uint32_t v0) {
        const auto n = static_cast<int32_t>(v0);
        // A negative return is the callback's own error code and goes back to the game unchanged.
        // The ring words are not touched for this stretch, while packs from an earlier stretch of
        // the same call stay counted.
        if (n < 0) {
            trace_mpeg_call(c, "sceMpegRingbufferPut", v0, "callback failed", 0);
            return;
        }
        ambrel::GuestMemory& mem = rt.memory;
        if (!mem.contains(ring, kRingRecordBytes)) {
            trace_mpeg_call(c, "sceMpegRingbufferPut", kInvalidValue, "ring outside guest memory", 0);
            return;
        }
        // The callback is guest code that may have used the ring meanwhile:
        // every word is read afresh.
        const uint32_t delivered = std::min(static_cast<uint32_t>(n), chunk);
        const uint32_t cap = mem.load32(ring);
        if (cap != 0) mem.store32(ring + 8, (mem.load32(ring + 8) + delivered) % cap);
        mem.store32(ring + 12, mem.load32(ring + 12) + delivered);
        mark_source(ring, delivered == 0);
        // Goes on only when the stretch was filled completely and had been cut short by the end of
        // the ring. A partial delivery ends the call with what has arrived so far.
        if (delivered == chunk && chunk < batch) {
            ringbuffer_put(rt, c, ring, batch - delivered, done + delivered);
            return;
        }
        trace_mpeg_call(c, "sceMpegRingbufferPut", done + delivered,
                        "packets=" + std::to_string(done + delivered), 0);
    };
    kernel().call_guest(ctx, callback, {address, chunk, argument, 0, 0, 0, 0, 0}, resume, 4);
}

void sceMpegRingbufferPut(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ringbuffer_put(rt, ctx, arg(ctx, kA0), arg(ctx, kA1), 0);
}

// --- library ---

void sceMpegInit(ambrel::Runtime&, ambrel::AllegrexContext& ctx) { trace_mpeg_call(ctx, "sceMpegInit", 0, "", 0); }

void sceMpegFinish(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    trace_mpeg_call(ctx, "sceMpegFinish", 0, "", 0);
}

void sceMpegQueryMemSize(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    // Matches the check in sceMpegCreate, which refuses any work area smaller than this 0x10000.
    trace_mpeg_call(ctx, "sceMpegQueryMemSize", 0x10000, "", 1);
}

void sceMpegCreate(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t handle = arg(ctx, kA0);
    const uint32_t work_area = arg(ctx, kA1);
    const uint32_t ring = arg(ctx, kA3);
    if (arg(ctx, kA2) <= 0xFFFF) {
        trace_mpeg_call(ctx, "sceMpegCreate", kSmallWorkArea, "", 7);
        return;
    }
    // The checks come before the first store, so a refused create leaves both guest memory and the
    // instance table as they were. A ring of 0 is accepted: such an instance pulls no packs.
    if (!m.contains(handle, 4) || (ring != 0 && !m.contains(ring, kRingRecordBytes))) {
        trace_mpeg_call(ctx, "sceMpegCreate", kInvalidValue, "", 7);
        return;
    }
    auto instance = std::make_unique<MpegInstance>();
    instance->handle = handle;
    instance->work_area = work_area;
    instance->ringbuffer = ring;
    // The game may have queried the header before creating the instance; without this the length
    // found then would be lost, and the stream would end only through an empty callback.
    instance->stream_packets = mpeg_state().last_stream_packets;
    instance->frame_width = arg(ctx, kT0);
    // The game gets a pointer into its own work area, but lookups use the address of this word and
    // not the value stored in it.
    m.store32(handle, work_area + 0x30);
    if (ring != 0) m.store32(ring + 40, handle);
    // Not a reason to refuse: the create still answers 0, so the game can go on without pictures.
    if (!instance->avc.open()) {
        log_once("mpeg-avc", "[mpeg] the H.264 decoder could not be opened; movies will be black");
    }
    // Creating again on the same handle destroys the earlier instance together with its decoders
    // and pending units.
    mpeg_state().instances[handle] = std::move(instance);
    trace_mpeg_call(ctx, "sceMpegCreate", 0, "", 7);
}

void sceMpegDelete(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    // An unknown handle erases nothing and still gets 0.
    mpeg_state().instances.erase(arg(ctx, kA0));
    trace_mpeg_call(ctx, "sceMpegDelete", 0, "", 1);
}

void sceMpegQueryStreamOffset(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t header = arg(ctx, kA1);
    const uint32_t out = arg(ctx, kA2);
    if (!m.contains(out, 4)) {
        trace_mpeg_call(ctx, "sceMpegQueryStreamOffset", kInvalidValue, "", 3);
        return;
    }
    // A header that cannot be read or does not start with the magic sets the output to 0 as well
    // as answering the error, so the game does not go on with an old offset.
    if (!m.contains(header, 16) || m.load32(header) != kPsmfMagic) {
        m.store32(out, 0);
        trace_mpeg_call(ctx, "sceMpegQueryStreamOffset", kInvalidValue, "", 3);
        return;
    }
    MpegState& state = mpeg_state();
    // The size at offset 12 is in bytes, so 0x00200000 becomes 1024 packs. It is remembered even
    // when the handle is unknown, for an instance created later, while an existing instance gets
    // it at once.
    state.last_stream_packets = load_be32(m, header + 12) / kPackBytes;
    if (MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0))) {
        instance->stream_packets = state.last_stream_packets;
    }
    const uint32_t offset = load_be32(m, header + 8);
    m.store32(out, offset);
    trace_mpeg_call(ctx, "sceMpegQueryStreamOffset", 0, "offset=" + std::to_string(offset), 3);
}

void sceMpegQueryStreamSize(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t header = arg(ctx, kA0);
    const uint32_t out = arg(ctx, kA1);
    if (!m.contains(header, 16)) {
        trace_mpeg_call(ctx, "sceMpegQueryStreamSize", kInvalidValue, "", 2);
        return;
    }
    const uint32_t size = load_be32(m, header + 12);
    // Only whole packs are accepted: 6144 passes, but 5000 leaves 904 under the mask and is
    // refused. The size test stands first, so a refused size is not written to the output either.
    if ((size & (kPackBytes - 1)) != 0 || !store_out(m, out, size)) {
        trace_mpeg_call(ctx, "sceMpegQueryStreamSize", kInvalidValue, "", 2);
        return;
    }
    trace_mpeg_call(ctx, "sceMpegQueryStreamSize", 0, "size=" + std::to_string(size), 2);
}

// The stream handle is an address inside the work area that nothing is written to; it serves as a
// distinct value. The first stream gets work area + 0x100, the second + 0x110. An unknown instance
// yields 0.
void sceMpegRegistStream(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    uint32_t stream = 0;
    if (MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0))) {
        stream = instance->work_area + 0x100 + 16 * instance->streams_registered;
        ++instance->streams_registered;
        instance->streams[stream] = arg(ctx, kA1);
    }
    trace_mpeg_call(ctx, "sceMpegRegistStream", stream, "", 3);
}

void sceMpegUnRegistStream(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    if (MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0))) instance->streams.erase(arg(ctx, kA1));
    trace_mpeg_call(ctx, "sceMpegUnRegistStream", 0, "", 2);
}

void sceMpegMallocAvcEsBuf(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    // Sets no buffer aside: each call answers the same value 1, and sceMpegFreeAvcEsBuf has
    // nothing to release.
    trace_mpeg_call(ctx, "sceMpegMallocAvcEsBuf", 1, "", 1);
}

void sceMpegFreeAvcEsBuf(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    trace_mpeg_call(ctx, "sceMpegFreeAvcEsBuf", 0, "", 2);
}

void sceMpegInitAu(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t record = arg(ctx, kA2);
    if (!m.contains(record, 24)) {
        trace_mpeg_call(ctx, "sceMpegInitAu", kInvalidValue, "", 3);
        return;
    }
    // The first four words are the two 64-bit times, high word first, both set to -1. Offset 16
    // takes the caller's buffer value, which get_access_unit later leaves alone, and offset 20 is
    // the unit's size.
    const std::array<uint32_t, 6> words = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, arg(ctx, kA1), 0};
    for (size_t i = 0; i < words.size(); ++i) m.store32(record + 4 * static_cast<uint32_t>(i), words[i]);
    trace_mpeg_call(ctx, "sceMpegInitAu", 0, "", 3);
}

void sceMpegQueryAtracEsSize(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    // Both addresses are tested before either store, so the game gets both sizes or neither.
    const bool stored = m.contains(arg(ctx, kA1), 4) && m.contains(arg(ctx, kA2), 4);
    if (stored) {
        m.store32(arg(ctx, kA1), 2112);
        m.store32(arg(ctx, kA2), kAudioOutBytes);
    }
    trace_mpeg_call(ctx, "sceMpegQueryAtracEsSize", stored ? 0 : kInvalidValue, "", 3);
}

void sceMpegFlushAllStream(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    // Units already demuxed or fetched belong to the old position and are dropped along with the
    // decoder's state. Resetting the decoder also ends draining, in which it refuses new units.
    // The end mark goes too, since the callback may deliver again after a seek.
    if (MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0))) {
        instance->demuxer.reset();
        instance->avc.reset();
        instance->pending_video.reset();
        instance->pending_audio.reset();
        instance->source_ended = false;
    }
    trace_mpeg_call(ctx, "sceMpegFlushAllStream", 0, "", 1);
}

bool stream_finished(const MpegInstance& instance) {
    // The count is compared only when the length is known. Without that test a length of 0 would
    // satisfy 0 >= 0, and the stream would count as finished before its first pack.
    return (instance.stream_packets != 0 && instance.packets_consumed >= instance.stream_packets) ||
           instance.source_ended;
}

// Pulls packs out of the game's ring into the demuxer, one at a time, until a
// unit of the asked kind is ready or the ring is empty. A ring holds at most
// its capacity, which bounds the packs one call takes whatever the filled
// word says; a pack outside guest memory stops the pull where it lies.
void pull_packs(ambrel::GuestMemory& m, MpegInstance& instance, bool video) {
    const uint32_t ring = instance.ringbuffer;
    // Looks only at the kind asked for, though each pack taken goes to the demuxer whatever it
    // carries. The loop tests this before each pack, so a unit that is already waiting takes
    // nothing from the ring.
    const auto ready = [&] { return video ? instance.demuxer.video_ready() : instance.demuxer.audio_ready(); };
    const uint32_t capacity = m.load32(ring);
    const uint32_t data = m.load32(ring + 20);
    std::array<uint8_t, kPackBytes> pack{};
    for (uint32_t taken = 0; !ready(); ++taken) {
        const uint32_t filled = m.load32(ring + 12);
        if (capacity == 0 || filled == 0) {
            // An empty ring ends the stream only when no more packs are expected; otherwise the
            // game may simply not have refilled it yet. The caller pops after this return, so a
            // unit that the demuxer releases at the end is still found in the same call.
            if (stream_finished(instance)) instance.demuxer.end_of_stream();
            return;
        }
        if (taken == capacity) return;
        const uint32_t pos = m.load32(ring + 4) % capacity;
        const uint32_t address = data + pos * kPackBytes;
        // The read position and the filled count are not advanced here, so a later call meets the
        // same pack again unless the game changes the ring.
        if (!m.contains(address, kPackBytes)) {
            log_once("mpeg-ring-pack", "[mpeg] a ring-buffer pack at " + hex32(address) +
                                           " lies outside guest memory; the movie stops there");
            return;
        }
        m.copy_out(address, pack);
        instance.demuxer.push_pack(pack);
        ++instance.packets_consumed;
        // Hands the slot back to the game only after the pack has been copied out. With a capacity
        // of 8, position 7 is followed by 0.
        m.store32(ring + 4, pos + 1 == capacity ? 0 : pos + 1);
        m.store32(ring + 12, filled - 1);
        // Tells the demuxer about the end along with the last pack, before the loop looks at
        // readiness again, so the final unit need not wait for another call.
        if (instance.stream_packets != 0 && instance.packets_consumed >= instance.stream_packets) {
            instance.demuxer.end_of_stream();
        }
    }
}

void get_access_unit(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx, bool video) {
    ambrel::GuestMemory& m = rt.memory;
    const char* name = video ? "sceMpegGetAvcAu" : "sceMpegGetAtracAu";
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    const uint32_t record = arg(ctx, kA2);
    const uint32_t attribute = arg(ctx, kA3);
    // The ring is checked again on each call because pull_packs loads its words without a check of
    // its own. The record and the attribute are optional, but a non-zero address outside guest
    // memory refuses the call before any pack is taken.
    if (instance == nullptr || (record != 0 && !m.contains(record, 24)) ||
        (attribute != 0 && !m.contains(attribute, 4)) ||
        (instance->ringbuffer != 0 && !m.contains(instance->ringbuffer, kRingRecordBytes))) {
        trace_mpeg_call(ctx, name, kInvalidValue, "", 4);
        return;
    }
    if (instance->ringbuffer != 0) pull_packs(m, *instance, video);
    std::optional<AccessUnit> unit = video ? instance->demuxer.pop_video() : instance->demuxer.pop_audio();
    // The same answer stands for a ring that needs refilling and for a stream that has run out;
    // the game is not told which.
    if (!unit) {
        trace_mpeg_call(ctx, name, kNoData, "", 4);
        return;
    }
    // Unsigned copies keep the bit pattern for the split into two words. A time of 90000 is stored
    // as 0 and 90000, and -1 as two words of 0xFFFFFFFF.
    const auto pts = static_cast<uint64_t>(unit->pts);
    const auto dts = static_cast<uint64_t>(unit->dts);
    const auto size = static_cast<uint32_t>(unit->bytes.size());
    if (record != 0) {
        m.store32(record, static_cast<uint32_t>(pts >> 32));
        m.store32(record + 4, static_cast<uint32_t>(pts));
        m.store32(record + 8, static_cast<uint32_t>(dts >> 32));
        m.store32(record + 12, static_cast<uint32_t>(dts));
        m.store32(record + 20, size);
    }
    if (attribute != 0) m.store32(attribute, video ? 1 : 0);
    // Has to be read before the unit is moved into its pending slot below. The unit's bytes stay
    // on the host; the game sees only times and size. A unit of the same kind that was fetched but
    // not decoded is replaced.
    std::string note = "pts=" + std::to_string(unit->pts);
    if (video) note += " size=" + std::to_string(size);
    (video ? instance->pending_video : instance->pending_audio) = std::move(unit);
    trace_mpeg_call(ctx, name, 0, note, 4);
}

void sceMpegGetAvcAu(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) { get_access_unit(rt, ctx, true); }

void sceMpegGetAtracAu(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) { get_access_unit(rt, ctx, false); }

// --- decoding ---

void sceMpegAvcDecodeMode(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const ambrel::GuestMemory& m = rt.memory;
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    const uint32_t record = arg(ctx, kA1);
    if (instance == nullptr || record == 0 || !m.contains(record, 8)) {
        trace_mpeg_call(ctx, "sceMpegAvcDecodeMode", 0xFFFFFFFF, "", 2);
        return;
    }
    const uint32_t mode = m.load32(record + 4);
    // A mode above 3 is ignored and the earlier one stays in force, yet the call still answers 0.
    if (mode <= 3) instance->pixel_mode = mode;
    trace_mpeg_call(ctx, "sceMpegAvcDecodeMode", 0, "pixel mode " + std::to_string(mode), 2);
}

// Decodes the pending unit once, decoded or not.
bool decode_pending(MpegInstance& instance) {
    if (!instance.pending_video) return false;
    const bool got = instance.avc.decode(instance.pending_video->bytes, instance.picture);
    // Emptied on failure too, so a unit the decoder refuses is not tried again. A result of false
    // can also just mean that the decoder has taken the unit but has no picture to give out yet.
    instance.pending_video.reset();
    return got;
}

void sceMpegAvcDecode(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    const uint32_t done_flag = arg(ctx, kT0);
    if (instance == nullptr || (done_flag != 0 && !m.contains(done_flag, 4))) {
        trace_mpeg_call(ctx, "sceMpegAvcDecode", kInvalidValue, "", 5);
        return;
    }
    bool written = false;
    std::string note = "none";
    // No picture is not an error: the call answers 0, and the done flag alone tells the game
    // whether its frame buffer was written.
    if (decode_pending(*instance)) {
        ++instance->pictures_decoded;
        // Has to follow the decode, because the last fallback is the width of the picture just
        // decoded.
        const uint32_t stride = default_stride(arg(ctx, kA2), *instance);
        // The argument is the address of a word that holds the frame buffer's address. If that
        // word cannot be read, the picture is lost for the game but still counted as decoded.
        if (const std::optional<uint32_t> destination = buffer_pointer(m, arg(ctx, kA3))) {
            const Picture& picture = instance->picture;
            const PictureWrite w = write_picture(m, *destination, stride, instance->pixel_mode, picture);
            note_clipped(w, picture, *destination);
            // Called after the pixels are in guest memory, and also for a clipped picture.
            if (show_hook() != nullptr) {
                show_hook()(rt, *destination, picture.width, picture.height, stride, instance->pixel_mode);
            }
            written = true;
            note = "picture " + std::to_string(instance->pictures_decoded) + " width " + std::to_string(stride) +
                   " mode " + std::to_string(instance->pixel_mode) + " to " + hex32(*destination);
        }
    }
    if (done_flag != 0) m.store32(done_flag, written ? 1 : 0);
    trace_mpeg_call(ctx, "sceMpegAvcDecode", 0, note, 5);
}

void sceMpegAvcDecodeStop(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t status = arg(ctx, kA3);
    bool written = false;
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    // Each call takes at most one of the pictures still held in the decoder, so the game repeats
    // it until the status word reads 0. Draining leaves the decoder refusing new units until a
    // flush resets it.
    if (instance != nullptr && instance->avc.drain(instance->picture)) {
        if (const std::optional<uint32_t> destination = buffer_pointer(m, arg(ctx, kA2))) {
            const PictureWrite w = write_picture(m, *destination, default_stride(arg(ctx, kA1), *instance),
                                                 instance->pixel_mode, instance->picture);
            note_clipped(w, instance->picture, *destination);
            written = true;
        }
    }
    const bool stored = store_optional(m, status, written ? 1 : 0);
    trace_mpeg_call(ctx, "sceMpegAvcDecodeStop", stored ? 0 : kInvalidValue, "", 4);
}

void sceMpegAvcQueryYCbCrSize(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    // Each 2x2 block needs 4 luma and 2 chroma bytes, hence the 6. For 480x272 that is 240 x 136 x
    // 6 + 128 = 195968, which holds the 195840 bytes write_ycbcr stores. An odd width or height is
    // rounded down.
    const uint32_t size = (arg(ctx, kA2) >> 1) * (arg(ctx, kA3) >> 1) * 6 + 128;
    const bool stored = store_out(rt.memory, arg(ctx, kT0), size);
    trace_mpeg_call(ctx, "sceMpegAvcQueryYCbCrSize", stored ? 0 : kInvalidValue, "", 5);
}

void sceMpegAvcInitYCbCr(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    trace_mpeg_call(ctx, "sceMpegAvcInitYCbCr", 0, "", 5);
}

void sceMpegAvcDecodeYCbCr(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    const uint32_t done_flag = arg(ctx, kA3);
    if (instance == nullptr || (done_flag != 0 && !m.contains(done_flag, 4))) {
        trace_mpeg_call(ctx, "sceMpegAvcDecodeYCbCr", kInvalidValue, "", 4);
        return;
    }
    bool written = false;
    std::string note = "none";
    if (decode_pending(*instance)) {
        ++instance->pictures_decoded;
        if (const std::optional<uint32_t> destination = buffer_pointer(m, arg(ctx, kA2))) {
            // Unlike a frame buffer, which may be clipped, the planes are written whole or not at
            // all, and the flag follows that.
            written = write_ycbcr(m, *destination, instance->picture);
        }
        if (written) note = "picture " + std::to_string(instance->pictures_decoded);
    }
    if (done_flag != 0) m.store32(done_flag, written ? 1 : 0);
    trace_mpeg_call(ctx, "sceMpegAvcDecodeYCbCr", 0, note, 4);
}

void sceMpegAvcDecodeFlush(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    if (instance == nullptr) {
        trace_mpeg_call(ctx, "sceMpegAvcDecodeFlush", kInvalidValue, "", 1);
        return;
    }
    // Only the video side is dropped: the fetched unit and the decoder's state. The demuxer and
    // the fetched audio unit are kept, unlike in sceMpegFlushAllStream.
    instance->pending_video.reset();
    instance->avc.reset();
    trace_mpeg_call(ctx, "sceMpegAvcDecodeFlush", 0, "", 1);
}

void sceMpegAvcCsc(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    const Picture* picture = mpeg_state().pictures.find(arg(ctx, kA1));
    const uint32_t range = arg(ctx, kA2);
    const uint32_t frame_width = arg(ctx, kA3);
    if (instance == nullptr) {
        trace_mpeg_call(ctx, "sceMpegAvcCsc", kInvalidValue, "no picture", 5);
        return;
    }
    // These cases answer 0 without drawing. A range of 0 therefore counts as nothing to do, while
    // a non-zero range outside guest memory reaches the error below.
    if (frame_width == 0 || range == 0 || picture == nullptr) {
        trace_mpeg_call(ctx, "sceMpegAvcCsc", 0, "no picture", 5);
        return;
    }
    if (!m.contains(range, 16)) {
        trace_mpeg_call(ctx, "sceMpegAvcCsc", kInvalidValue, "", 5);
        return;
    }
    // Four words in the order x, y, width, height. The instance supplies only the pixel mode; the
    // picture comes from the table by its buffer address.
    const PictureRect rect{m.load32(range), m.load32(range + 4), m.load32(range + 8), m.load32(range + 12)};
    // Only the rectangle asked for is converted, into its own place in the
    // frame buffer: a game that converts a picture in bands gets each band
    // where it belongs.
    const uint32_t destination = arg(ctx, kT0);
    const PictureWrite w = write_picture_rect(m, destination, frame_width, instance->pixel_mode, *picture, rect);
    note_clipped(w, *picture, destination);
    trace_mpeg_call(ctx, "sceMpegAvcCsc", 0,
                    std::to_string(rect.x) + "," + std::to_string(rect.y) + " " + std::to_string(rect.width) +
                        "x" + std::to_string(rect.height),
                    5);
}

void sceMpegAvcDecodeStopYCbCr(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const uint32_t status = arg(ctx, kA2);
    bool written = false;
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    if (instance != nullptr && instance->avc.drain(instance->picture)) {
        if (const std::optional<uint32_t> destination = buffer_pointer(m, arg(ctx, kA1))) {
            // The drained picture is also entered in the table, so sceMpegAvcCsc can convert it
            // like one from sceMpegAvcDecodeYCbCr.
            written = write_ycbcr(m, *destination, instance->picture);
        }
    }
    const bool stored = store_optional(m, status, written ? 1 : 0);
    trace_mpeg_call(ctx, "sceMpegAvcDecodeStopYCbCr", stored ? 0 : kInvalidValue, "", 3);
}

void sceMpegAvcDecodeDetail(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    ambrel::GuestMemory& m = rt.memory;
    const MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    const uint32_t record = arg(ctx, kA1);
    uint32_t result = 0;
    // An unknown instance or a record of 0 answers 0 and writes nothing; only a non-zero record
    // outside guest memory is an error. Before the first picture the width and height read as 0.
    if (instance != nullptr && record != 0) {
        if (m.contains(record, 16)) {
            m.store32(record, 0);
            m.store32(record + 4, static_cast<uint32_t>(instance->pictures_decoded));
            m.store32(record + 8, instance->picture.width);
            m.store32(record + 12, instance->picture.height);
        } else {
            result = kInvalidValue;
        }
    }
    trace_mpeg_call(ctx, "sceMpegAvcDecodeDetail", result, "", 2);
}

void sceMpegAvcConvertToYuv420(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const Picture* source = mpeg_state().pictures.find(arg(ctx, kA2));
    if (source == nullptr) {
        trace_mpeg_call(ctx, "sceMpegAvcConvertToYuv420", 0, "no picture", 4);
        return;
    }
    // The table may drop the source while the copy is entered.
    const Picture copy = *source;
    // Enters the copy under the new address as well, so a later conversion call can name the
    // destination buffer. A destination outside guest memory is logged and skipped, and the call
    // still answers 0.
    write_ycbcr(rt.memory, arg(ctx, kA1), copy);
    trace_mpeg_call(ctx, "sceMpegAvcConvertToYuv420", 0, "", 4);
}

void sceMpegAtracDecode(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg_instance(arg(ctx, kA0));
    if (instance == nullptr) {
        trace_mpeg_call(ctx, "sceMpegAtracDecode", kInvalidValue, "", 4);
        return;
    }
    // Starts as silence: without a unit, or when decoding fails with nothing written, the game
    // still receives a full buffer of zeros. 4096 samples hold the largest frame of either codec.
    std::array<int16_t, kAudioOutBytes / 2> samples{};
    uint64_t pairs = 0;
    if (instance->pending_audio) {
        const uint64_t frame_bytes = instance->demuxer.audio_frame_bytes;
        // Opened at the first unit, since the frame size is known only once the demuxer has seen
        // audio. At least 9 bytes are required so that the subtraction of 8 leaves a block of 1 or
        // more and cannot wrap.
        if (!instance->atrac.is_open() && frame_bytes >= 9) {
            // A channel count of 0 is treated as mono, which the decoder writes to both sides.
            const uint32_t channels = instance->demuxer.audio_channels == 0 ? 1 : instance->demuxer.audio_channels;
            instance->atrac.open(audio::AtracCodec::atrac3plus, channels, static_cast<uint32_t>(frame_bytes - 8),
                                 {});
        }
        pairs = instance->atrac.decode(instance->pending_audio->bytes, samples.data());
        instance->pending_audio.reset();
    }
    // The buffer must take all 8192 bytes or nothing is written, even when the frame has fewer
    // pairs.
    if (uint8_t* out = rt.memory.raw_pointer(arg(ctx, kA2), kAudioOutBytes)) {
        for (size_t i = 0; i < samples.size(); ++i) {
            // Stored low byte first whatever the host's byte order: -2 becomes 0xFFFE and is
            // written as FE FF.
            const auto value = static_cast<uint16_t>(samples[i]);
            out[2 * i] = static_cast<uint8_t>(value);
            out[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    trace_mpeg_call(ctx, "sceMpegAtracDecode", 0, pairs == 0 ? "silent" : "", 4);
}

void sceJpegCsc(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    const Picture* picture = mpeg_state().pictures.find(arg(ctx, kA1));
    // One register carries both sizes, the width in the high half: 0x01E00110 means 480 by 272.
    const uint32_t width = arg(ctx, kA2) >> 16;
    const uint32_t height = arg(ctx, kA2) & 0xFFFF;
    const uint32_t buffer_width = arg(ctx, kA3);
    if (picture == nullptr || buffer_width < width) {
        trace_mpeg_call(ctx, "sceJpegCsc", 0, "no picture", 5);
        return;
    }
    const uint32_t destination = arg(ctx, kA0);
    // Converts from the top left corner with the fixed mode 3, because this call has no instance
    // handle to take a pixel mode from. The source is a picture that one of the sceMpeg calls has
    // put in the table.
    const PictureWrite w = write_picture_rect(rt.memory, destination, buffer_width, 3, *picture, {0, 0, width, height});
    note_clipped(w, *picture, destination);
    trace_mpeg_call(ctx, "sceJpegCsc", 0, "", 5);
}

// --- registration ---

void register_ringbuffer(HleRegistrar& r) {
    r.add("sceMpeg", "sceMpegRingbufferQueryMemSize", sceMpegRingbufferQueryMemSize);
    r.add("sceMpeg", "sceMpegRingbufferConstruct", sceMpegRingbufferConstruct);
    r.add("sceMpeg", "sceMpegRingbufferDestruct", sceMpegRingbufferDestruct);
    r.add("sceMpeg", "sceMpegRingbufferAvailableSize", sceMpegRingbufferAvailableSize);
    r.add("sceMpeg", "sceMpegRingbufferPut", sceMpegRingbufferPut);
}

void register_library(HleRegistrar& r) {
    r.add("sceMpeg", "sceMpegInit", sceMpegInit);
    r.add("sceMpeg", "sceMpegFinish", sceMpegFinish);
    r.add("sceMpeg", "sceMpegQueryMemSize", sceMpegQueryMemSize);
    r.add("sceMpeg", "sceMpegCreate", sceMpegCreate);
    r.add("sceMpeg", "sceMpegDelete", sceMpegDelete);
    r.add("sceMpeg", "sceMpegQueryStreamOffset", sceMpegQueryStreamOffset);
    r.add("sceMpeg", "sceMpegQueryStreamSize", sceMpegQueryStreamSize);
    r.add("sceMpeg", "sceMpegRegistStream", sceMpegRegistStream);
    r.add("sceMpeg", "sceMpegUnRegistStream", sceMpegUnRegistStream);
    r.add("sceMpeg", "sceMpegMallocAvcEsBuf", sceMpegMallocAvcEsBuf);
    r.add("sceMpeg", "sceMpegFreeAvcEsBuf", sceMpegFreeAvcEsBuf);
    r.add("sceMpeg", "sceMpegInitAu", sceMpegInitAu);
    r.add("sceMpeg", "sceMpegQueryAtracEsSize", sceMpegQueryAtracEsSize);
    r.add("sceMpeg", "sceMpegFlushAllStream", sceMpegFlushAllStream);
    r.add("sceMpeg", "sceMpegGetAvcAu", sceMpegGetAvcAu);
    r.add("sceMpeg", "sceMpegGetAtracAu", sceMpegGetAtracAu);
}

void register_decoding(HleRegistrar& r) {
    r.add("sceMpeg", "sceMpegAvcDecodeMode", sceMpegAvcDecodeMode);
    r.add("sceMpeg", "sceMpegAvcDecode", sceMpegAvcDecode);
    r.add("sceMpeg", "sceMpegAvcDecodeStop", sceMpegAvcDecodeStop);
    r.add("sceMpeg", "sceMpegAvcQueryYCbCrSize", sceMpegAvcQueryYCbCrSize);
    r.add("sceMpeg", "sceMpegAvcInitYCbCr", sceMpegAvcInitYCbCr);
    r.add("sceMpeg", "sceMpegAvcDecodeYCbCr", sceMpegAvcDecodeYCbCr);
    r.add("sceMpeg", "sceMpegAvcDecodeFlush", sceMpegAvcDecodeFlush);
    r.add("sceMpeg", "sceMpegAvcCsc", sceMpegAvcCsc);
    r.add("sceMpeg", "sceMpegAvcDecodeStopYCbCr", sceMpegAvcDecodeStopYCbCr);
    r.add("sceMpeg", "sceMpegAvcDecodeDetail", sceMpegAvcDecodeDetail);
    r.add("sceMpeg", "sceMpegAvcConvertToYuv420", sceMpegAvcConvertToYuv420);
    r.add("sceMpeg", "sceMpegAtracDecode", sceMpegAtracDecode);
}

// Registered under a library name of its own, though it reads the same picture table as the
// sceMpeg handlers.
void register_jpeg(HleRegistrar& r) { r.add("sceJpeg", "sceJpegCsc", sceJpegCsc); }

// Without an H.264 decoder the movies are skipped: the game is told each
// stream has finished, so it goes on as after the movie's end.
void register_movie_skip(HleRegistrar& r) {
    const auto quiet = [](ambrel::Runtime&, ambrel::AllegrexContext& ctx) { kernel().finish(ctx, 0); };
    const auto finished = [](ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
        log_once("mpeg-skip", "[mpeg] built without FFmpeg; reporting the stream as finished");
        // The same code get_access_unit gives when it has no unit, here also for the decode calls.
        kernel().finish(ctx, kNoData);
    };
    // Calls that prepare or clean up succeed without doing anything, so the game reaches the calls
    // below that report the end.
    for (const char* name : {"sceMpegInit", "sceMpegFinish", "sceMpegDelete", "sceMpegRegistStream",
                             "sceMpegUnRegistStream", "sceMpegFlushAllStream", "sceMpegInitAu",
                             "sceMpegAvcInitYCbCr", "sceMpegRingbufferDestruct", "sceMpegFreeAvcEsBuf",
                             "sceMpegAvcDecodeMode"}) {
        r.try_add("sceMpeg", name, quiet);
    }
    for (const char* name : {"sceMpegGetAvcAu", "sceMpegGetAtracAu", "sceMpegAvcDecode", "sceMpegAtracDecode",
                             "sceMpegAvcDecodeYCbCr", "sceMpegAvcDecodeStopYCbCr", "sceMpegAvcDecodeDetail",
                             "sceMpegAvcDecodeStop", "sceMpegAvcConvertToYuv420"}) {
        r.try_add("sceMpeg", name, finished);
    }
}

}  // namespace

// A null hook turns the notice off. The hook lives outside MpegState, so registering again does
// not clear it.
void set_show_picture_hook(ShowPictureHook hook) { show_hook() = hook; }

}  // namespace kelvane::movie

namespace kelvane {

// True while at least one instance exists, whether or not it is decoding at the moment.
bool mpeg_active() { return !movie::mpeg_state().instances.empty(); }

void register_mpeg(HleRegistrar& registrar) {
    fast_loading::set_movie_query(mpeg_active);
    // A fresh kernel starts without movies.
    movie::MpegState& state = movie::mpeg_state();
    // Done before the choice below, so that instances left from an earlier kernel do not keep
    // mpeg_active true when the movies are skipped. Clearing the map also destroys their decoders.
    state.instances.clear();
    state.last_stream_packets = 0;
    state.pictures.clear();
    // Both decoders are required: if either is unavailable, the skipping handlers replace the
    // whole set, and sceJpegCsc is not registered here either.
    if (!movie::AvcDecoder::available() || !audio::AtracDecoder::available()) {
        movie::register_movie_skip(registrar);
        return;
    }
    movie::register_ringbuffer(registrar);
    movie::register_library(registrar);
    movie::register_decoding(registrar);
    movie::register_jpeg(registrar);
}

}  // namespace kelvane
