/*
 * Wraps another GE backend: calls go on to the inner backend, and while a recording is open the
 * drawing calls are also written to a file as length-prefixed records, together with guest memory
 * they read. The state moves from waiting through recording to finished and never back, so one
 * backend saves at most one recording. end_frame starts the recording and normally ends it, by the
 * inner backend's count of presented frames. A failed write inside write_record ends it too, which
 * is why callers ask recording() again afterwards. captured_ranges remembers the memory already
 * written, so unchanged bytes are not repeated.
 */
#include "diagnostics/record_backend.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <bit>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "config/env.h"
#include "config/game_profile.h"
#include "core/guest_memory.h"
#include "diagnostics/gerec_writer.h"
#include "gpu/ge/texture_decoder.h"
#include "platform/file.h"

namespace vesk::gerec {

using kelvane::gpu::BackendContext;
using kelvane::gpu::BlockTransfer;
using kelvane::gpu::DrawCall;
using kelvane::gpu::GeBackend;
using kelvane::gpu::PresentedImage;

namespace {

constexpr const char* kDefaultInner = "vulkan";
// Rows assumed for a frame buffer when it is sampled; the sampling takes only address, width and
// format from the draw call.
constexpr uint32_t kFrameHeight = 272;
constexpr uint32_t kPixel8888 = 3;
// The 64-bit FNV-1a start value and prime. range_hash feeds them whole words, so its results
// differ from the usual bytewise FNV-1a.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Each line leaves in one write.
void say(std::ostream& stream, const std::string& line) {
    stream << line + "\n";
}

// A decimal switch: unset or empty keeps the default, 0 or text that is no
// number counts as 1.
uint64_t frame_switch(const char* name, uint64_t fallback) {
    const char* value = kelvane::env(name);
    if (value == nullptr || value[0] == '\0') {
        return fallback;
    }
    uint64_t number = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        // The limit is tested before multiplying, so number * 10 + 9 still fits in 64 bits; a
        // longer number counts as 1, like text.
        if (*c < '0' || *c > '9' || number > (UINT64_MAX - 9) / 10) {
            return 1;
        }
        number = number * 10 + static_cast<uint64_t>(*c - '0');
    }
    return number == 0 ? 1 : number;
}

// A file that cannot be read gives an empty vector and its error text is dropped; end_frame then
// reports the image as missing.
std::vector<uint8_t> read_whole_file(const std::string& path) {
    std::string ignored;
    std::optional<std::vector<uint8_t>> bytes =
        platform::read_regular_file(path, std::numeric_limits<uint64_t>::max(), ignored);
    return bytes ? std::move(*bytes) : std::vector<uint8_t>();
}

}  // namespace

// Hashes eight bytes at a time and the rest singly: a length of 20 takes two words and four bytes.
// Length zero returns the start value without touching the pointer.
uint64_t range_hash(const uint8_t* bytes, uint64_t length) {
    static_assert(std::endian::native == std::endian::little, "words are read as they lie in memory");
    uint64_t h = kFnvBasis;
    uint64_t at = 0;
    for (; at + 8 <= length; at += 8) {
        // Copied with memcpy because the range may start at an address not aligned for a 64-bit
        // read.
        uint64_t word;
        std::memcpy(&word, bytes + at, sizeof(word));
        h = (h ^ word) * kFnvPrime;
    }
    for (; at < length; ++at) {
        h = (h ^ bytes[at]) * kFnvPrime;
    }
    return h;
}

// Size in bytes of one texture level as it lies in guest memory. A row is as long as the larger of
// buffer width and width, so texels past the buffer width are still covered. An unknown format
// gives 0, which capture_guest_range takes as nothing to record.
uint64_t recorded_texture_bytes(uint32_t format, uint32_t buffer_width, uint32_t width, uint32_t height) {
    const uint64_t l = std::max(buffer_width, width);
    const uint64_t h = height;
    switch (format) {
    case 0:
    case 1:
    case 2:
    case 6:
        return l * h * 2;
    case 3:
    case 7:
        return l * h * 4;
    case 4:
        // Two texels share a byte: 128 by 64 texels take 64 * 64 = 4096 bytes.
        return (l / 2) * h;
    case 5:
        return l * h;
    case 8:
        // Blocks of 4 by 4 texels at 8 bytes, with partial blocks rounded up: 30 by 30 texels make
        // 8 by 8 blocks, 512 bytes. The next case is the same with 16-byte blocks.
        return ((l + 3) / 4) * 8 * ((h + 3) / 4);
    case 9:
    case 10:
        return ((l + 3) / 4) * 16 * ((h + 3) / 4);
    default:
        return 0;
    }
}

RecordBackend::RecordBackend(std::unique_ptr<GeBackend> inner_backend, std::string name)
    : inner(std::move(inner_backend)), inner_name(std::move(name)) {}

// Closes a recording still open when the owner never called shutdown; after a shutdown, active is
// false and nothing runs twice.
RecordBackend::~RecordBackend() {
    if (active) {
        shutdown();
    }
}

bool RecordBackend::needs_window() const {
    return inner->needs_window();
}

bool RecordBackend::initialize(const BackendContext& context, std::string& error) {
    const bool result = inner->initialize(context, error);
    // active stays false here, so a later shutdown does not reach an inner backend that failed to
    // start.
    if (!result) {
        return result;
    }
    active = true;
    first_frame = frame_switch("GE_RECORD_AT", 1);
    frame_count = frame_switch("GE_RECORD_FRAMES", 3);
    const char* path = kelvane::env("GE_RECORD");
    if (path != nullptr && path[0] != '\0') {
        file = path;
        say(std::cout, "[gerec] recording frames " + std::to_string(first_frame) + "-" +
                           std::to_string(first_frame + frame_count - 1) + " drawn by " + inner_name + " to " + file);
    } else {
        say(std::cout, "[gerec] " + kelvane::env_name("GE_RECORD") + " names no file: " + inner_name +
                           " draws, nothing is recorded");
        // Going straight to finished keeps end_frame from ever starting a recording; the backend
        // then only passes calls on.
        state = State::finished;
    }
    return result;
}

// Saves the frames recorded so far, even if fewer than asked for, before the inner backend goes
// down. Clearing active first makes a second call do nothing.
void RecordBackend::shutdown() {
    if (!active) {
        return;
    }
    active = false;
    if (recording()) {
        say(std::cout, "[gerec] the run ended while recording");
        finish_recording();
    }
    inner->shutdown();
}

// Appends one record: a header of the kind and the payload length, then the payload, if any.
// Outside a recording it does nothing. A write error abandons the recording from in here, so a
// caller that goes on to count or report must check recording() first.
void RecordBackend::write_record(Kind kind, const Writer& payload) {
    if (!recording()) {
        return;
    }
    const auto length = static_cast<uint32_t>(payload.size());
    // The length goes low byte first whatever the host's order: 300 is stored as 2C 01 00 00.
    const uint8_t frame[kRecordHeaderSize] = {static_cast<uint8_t>(kind), static_cast<uint8_t>(length),
                                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                                              static_cast<uint8_t>(length >> 24)};
    stream.write(reinterpret_cast<const char*>(frame), sizeof(frame));
    if (length != 0) {
        stream.write(reinterpret_cast<const char*>(payload.bytes.data()), static_cast<std::streamsize>(length));
    }
    if (!stream) {
        abandon_recording();
        return;
    }
    ++records_written;
    ++records_this_frame;
}

// Drops the partial file and leaves the target path alone. The state becomes finished, so later
// calls are no longer recorded but still reach the inner backend.
void RecordBackend::abandon_recording() {
    stream.close();
    state = State::finished;
    std::error_code ignored;
    std::filesystem::remove(partial_path(), ignored);
    std::cerr << "[gerec] writing " + file + " failed after " + std::to_string(records_written) +
                     " records; the recording stopped and nothing was saved\n";
}

// Opens the partial file and writes the magic, the version and the Begin record. presented is the
// number of frames already shown, so the first recorded frame is presented + 1.
void RecordBackend::start_recording(uint64_t presented) {
    // Written under a name of its own and moved over the file once whole,
    // so an earlier recording at the path survives a run that fails.
    if (!stream.open(partial_path())) {
        std::cerr << "[gerec] cannot write " + file + " (" + stream.error() + "); nothing is recorded\n";
        state = State::finished;
        return;
    }
    stream.write(kMagic, sizeof(kMagic));
    Writer version;
    version.u32(kVersion);
    stream.write(reinterpret_cast<const char*>(version.bytes.data()), static_cast<std::streamsize>(version.size()));
    // Set before the Begin record, since write_record ignores calls made outside a recording.
    state = State::recording;
    if (!stream) {
        abandon_recording();
        return;
    }
    last_frame = presented;
    records_written = 0;
    frames_recorded = 0;
    // The file starts with no memory contents, so nothing may count as already captured.
    captured_ranges.clear();
    video_memory_captured = false;

    Writer begin;
    begin.u32(static_cast<uint32_t>(presented + 1));
    begin.u32(static_cast<uint32_t>(frame_count));
    begin.text(inner_name);
    const char* prefix = kelvane::game().env_prefix;
    begin.text(prefix != nullptr ? prefix : "");
    // The inner backend's totals at the start; the FrameEnd records carry the same totals later,
    // so differences can be taken from here.
    begin.u64(inner->frames_presented());
    begin.u64(inner->draws_submitted());
    write_record(Kind::Begin, begin);
    if (!recording()) {
        return;
    }
    // Reset after Begin is written, so that record does not count towards the first frame.
    records_this_frame = 0;
    draws_this_frame = 0;
    sampled_frame_buffers.clear();
    say(std::cout, "[gerec] recording from frame " + std::to_string(presented + 1));
}

// Writes the End record, closes the file and moves it to its final name. The record count inside
// End leaves End itself out, while the count in the printed line includes it.
void RecordBackend::finish_recording() {
    Writer end;
    end.u32(frames_recorded);
    end.u64(records_written);
    write_record(Kind::End, end);
    if (!recording()) {
        return;
    }
    stream.close();
    state = State::finished;
    // A close that fails counts as a failed write, so an incomplete file is not moved into place.
    if (!stream) {
        abandon_recording();
        return;
    }
    std::error_code error;
    std::filesystem::rename(partial_path(), file, error);
    if (error) {
        std::filesystem::remove(partial_path(), error);
        std::cerr << "[gerec] cannot put the recording in place as " + file + "; nothing was saved\n";
        return;
    }
    std::string line = "[gerec] saved " + std::to_string(frames_recorded) + " frames, " +
                       std::to_string(records_written) + " records to " + file;
    if (ranges_left_out != 0) {
        line += " (" + std::to_string(ranges_left_out) + " inputs not in one run of guest memory were left out)";
    }
    std::cout << line + "\n" << std::flush;
}

// Closes the recorded frame, then starts a recording if its time has come, and last forwards the
// call. The start comes after the FrameEnd part, so the frame that triggers it is not recorded
// itself.
void RecordBackend::end_frame() {
    const uint64_t n = inner->frames_presented();
    // A call without a newly presented frame writes no FrameEnd; its records and draws stay
    // counted towards the next one.
    if (recording() && n > last_frame) {
        // The inner backend can only save its picture to a path, so it goes through a file beside
        // the recording that is read back and removed at once.
        const std::string picture = file + ".capture.bmp";
        std::vector<uint8_t> capture;
        if (inner->capture_frame(picture)) {
            capture = read_whole_file(picture);
        }
        std::error_code ignored;
        std::filesystem::remove(picture, ignored);

        Writer frame;
        frame.u32(static_cast<uint32_t>(n));
        frame.u32(display_address);
        frame.u64(inner->frames_presented());
        frame.u64(inner->draws_submitted());
        frame.u32(draws_this_frame);
        frame.u32(records_this_frame);
        frame.u8(static_cast<uint8_t>(presented_image.kind));
        frame.u32(presented_image.width);
        frame.u32(presented_image.height);
        frame.u32(static_cast<uint32_t>(capture.size()));
        frame.run(capture.data(), capture.size());
        // Copied before write_record, which raises records_this_frame; the printed count thus
        // matches the one stored in the record, without FrameEnd itself.
        const uint32_t draws = draws_this_frame;
        const uint32_t records = records_this_frame;
        write_record(Kind::FrameEnd, frame);
        if (recording()) {
            say(std::cout, "[render] frame " + std::to_string(inner->frames_presented()) + " (" +
                               std::to_string(inner->draws_submitted()) + " draws) recorded: " + std::to_string(draws) +
                               " draws, " + std::to_string(records) + " records, image " +
                               (capture.empty() ? std::string("missing") : std::to_string(capture.size()) + " bytes"));
            ++frames_recorded;
            last_frame = n;
            records_this_frame = 0;
            draws_this_frame = 0;
            sampled_frame_buffers.clear();
            // With a first frame of 5 and a count of 3, recording starts when 4 frames are
            // presented, and frame 7 ends it since 7 + 1 reaches 5 + 3.
            if (n + 1 >= first_frame + frame_count) {
                finish_recording();
            }
        }
    }
    if (state == State::waiting && n + 1 >= first_frame) {
        start_recording(n);
    }
    inner->end_frame();
}

void RecordBackend::begin_display_list() {
    if (recording()) {
        write_record(Kind::DisplayList, Writer{});
    }
    inner->begin_display_list();
}

bool RecordBackend::gpu_decode() const {
    return inner->gpu_decode();
}

bool RecordBackend::check_gpu_decode() const {
    return inner->check_gpu_decode();
}

// Writes the whole video memory once per recording, at the first draw or transfer, because
// end_frame, where the recording starts, is given no guest memory.
void RecordBackend::capture_video_memory(const ambrel::GuestMemory& memory) {
    if (!video_memory_captured) {
        video_memory_captured = true;
        capture_guest_range(memory, ambrel::kVramBase, ambrel::kVramSize);
    }
}

// Drops captured ranges that overlap the given one, except keep, so their next use writes them
// again. With memory given, a range whose bytes still match its fingerprint stays, as the newer
// bytes agree with it; with null, overlap alone is enough.
void RecordBackend::forget_overlapping(const ambrel::GuestMemory* memory, uint32_t address, uint64_t length,
                                       std::pair<uint32_t, uint32_t> keep) {
    const uint64_t start = address & ambrel::kGuestAddressMask;
    const uint64_t end = start + length;
    // The walk begins at the first entry because a long range at a low address can reach into this
    // one; entries starting at or after the end cannot overlap.
    for (auto it = captured_ranges.begin(); it != captured_ranges.end() && it->first.first < end;) {
        const auto [first, size] = it->first;
        // A range of 0x200 bytes at 0x1000 ends at 0x1200 and so overlaps one starting at 0x1100.
        bool forget = it->first != keep && uint64_t{first} + size > start;
        if (forget && memory != nullptr) {
            const uint8_t* bytes = memory->raw_pointer(first, size);
            // Must be the same formula as in capture_guest_range, or unchanged ranges would look
            // changed.
            forget = bytes == nullptr || (range_hash(bytes, size) ^ size) != it->second;
        }
        it = forget ? captured_ranges.erase(it) : std::next(it);
    }
}

// Writes a range of guest memory unless the same address and length were last written with the
// same contents. Empty ranges are ignored.
void RecordBackend::capture_guest_range(const ambrel::GuestMemory& memory, uint32_t address, uint64_t length) {
    if (length == 0) {
        return;
    }
    const uint8_t* bytes = memory.raw_pointer(address, length);
    if (bytes == nullptr || length > UINT32_MAX) {
        // Counted on each attempt, so a range used by two draws adds two to the number printed at
        // the end.
        ++ranges_left_out;
        return;
    }
    // The masked address lets mirrored addresses of the same memory share one entry; the record
    // itself keeps the address as given.
    const std::pair<uint32_t, uint32_t> key{address & ambrel::kGuestAddressMask, static_cast<uint32_t>(length)};
    const uint64_t fingerprint = range_hash(bytes, length) ^ length;
    const auto found = captured_ranges.find(key);
    if (found != captured_ranges.end() && found->second == fingerprint) {
        return;
    }
    captured_ranges[key] = fingerprint;
    // The bytes about to be written also replace part of older overlapping ranges. Without this,
    // an older range returning to its former contents would wrongly pass as already recorded.
    forget_overlapping(&memory, address, length, key);
    Writer record;
    record.u32(address);
    record.u32(static_cast<uint32_t>(length));
    record.run(bytes, static_cast<size_t>(length));
    write_record(Kind::Memory, record);
}

// Captures the base level, the further levels the draw samples and, for indexed formats, the
// palette.
void RecordBackend::capture_texture(const ambrel::GuestMemory& memory, const DrawCall& draw) {
    const kelvane::gpu::TextureState& texture = draw.texture;
    const auto format = static_cast<uint32_t>(texture.format);
    capture_guest_range(memory, texture.address,
                        recorded_texture_bytes(format, texture.buffer_width, texture.width, texture.height));
    const uint32_t levels = kelvane::gpu::sampled_level_count(texture);
    for (uint32_t level = 1; level < levels; ++level) {
        // The level array starts at level 1, the base level being held in the texture state
        // itself.
        const kelvane::gpu::TextureLevel& at = texture.level[level - 1];
        capture_guest_range(memory, at.address, recorded_texture_bytes(format, at.buffer_width, at.width, at.height));
    }
    if (kelvane::gpu::indexed(texture.format)) {
        // The size depends on the palette format alone, not on which entries the draw uses.
        capture_guest_range(memory, texture.clut_address, texture.clut_format == 3 ? 2048 : 1024);
    }
}

// Records spaced words of the draw's target buffer as guest memory holds them before the draw,
// once per address and frame.
void RecordBackend::sample_frame_buffer(const ambrel::GuestMemory& memory, const DrawCall& draw) {
    const uint32_t address = draw.framebuffer_address;
    // The address is entered before the range check, so a buffer that cannot be read is not tried
    // again until the next frame.
    if (!sampled_frame_buffers.insert(address).second) {
        return;
    }
    const uint64_t bytes =
        uint64_t{kFrameHeight} * draw.framebuffer_width * (draw.framebuffer_format == kPixel8888 ? 4 : 2);
    // Below 32 bytes the word count would wrap.
    if (bytes < 32 || !memory.contains(address, bytes)) {
        return;
    }
    // One word per 256 bytes: a width of 512 at 4 bytes gives 557056 bytes and 2176 words, and the
    // minimum of 32 bytes gives one.
    const uint64_t count = ((bytes - 32) >> 8) + 1;
    Writer record;
    record.u32(address);
    record.u32(kWordStride);
    record.u32(static_cast<uint32_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        record.u32(memory.load32(static_cast<uint32_t>(address + kWordStride * i)));
    }
    write_record(Kind::Words, record);
}

// The memory the draw reads is written ahead of its Draw record, so a reader of the file has the
// inputs when it meets the draw.
void RecordBackend::submit(const DrawCall& draw, const ambrel::GuestMemory& memory) {
    if (recording()) {
        capture_video_memory(memory);
        if (draw.texture.enabled) {
            capture_texture(memory, draw);
        }
        sample_frame_buffer(memory, draw);
        Writer record;
        record.put(draw);
        write_record(Kind::Draw, record);
        // The draw counts only if its record was written; a failure there has ended the recording.
        if (recording()) {
            ++draws_this_frame;
        }
    }
    inner->submit(draw, memory);
}

void RecordBackend::block_transfer(const BlockTransfer& transfer, ambrel::GuestMemory& memory) {
    if (recording()) {
        capture_video_memory(memory);
        Writer record;
        record.put(transfer);
        write_record(Kind::Transfer, record);
    }
    inner->block_transfer(transfer, memory);
    // A height of zero would wrap height - 1 in the length below.
    if (recording() && transfer.height != 0 && transfer.width != 0) {
        const uint32_t bpp = transfer.bytes_per_pixel;
        const uint32_t source = transfer.src_address + (transfer.src_stride * transfer.src_y + transfer.src_x) * bpp;
        const uint64_t length =
            uint64_t{bpp} * (uint64_t{transfer.src_stride} * (transfer.height - 1) + transfer.width);
        capture_guest_range(memory, source, length);
        // The replay copies the rows, so what it holds at the destination
        // is new to every range captured there.
        const uint32_t target = transfer.dst_address + (transfer.dst_stride * transfer.dst_y + transfer.dst_x) * bpp;
        // The last row counts only its width: stride 512, width 480, height 272 and 4 bytes give 4
        // * (512 * 271 + 480) = 556928.
        const uint64_t span = uint64_t{bpp} * (uint64_t{transfer.dst_stride} * (transfer.height - 1) + transfer.width);
        // No captured range has length zero, so this key spares none of them, and null memory
        // skips the comparison.
        forget_overlapping(nullptr, target, span, {UINT32_MAX, 0});
    }
}

void RecordBackend::write_back_frame(ambrel::GuestMemory& memory) {
    if (recording()) {
        write_record(Kind::WriteBackFrame, Writer{});
    }
    inner->write_back_frame(memory);
}

void RecordBackend::read_back_framebuffer(uint32_t address, ambrel::GuestMemory& memory) {
    if (recording()) {
        Writer record;
        record.u32(address);
        write_record(Kind::ReadBack, record);
    }
    inner->read_back_framebuffer(address, memory);
}

bool RecordBackend::write_back_depth(uint32_t framebuffer_address, uint32_t depth_address, uint32_t depth_width,
                                     ambrel::GuestMemory& memory, const char* reason) {
    // Runs before recording, because the record includes its result.
    const bool result = inner->write_back_depth(framebuffer_address, depth_address, depth_width, memory, reason);
    if (recording()) {
        Writer record;
        record.u32(framebuffer_address);
        record.u32(depth_address);
        record.u32(depth_width);
        record.flag(result);
        record.text(reason != nullptr ? reason : "");
        write_record(Kind::WriteBackDepth, record);
    }
    return result;
}

void RecordBackend::upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                                 uint32_t stride) {
    // Input that fails this test is left out of the recording but still handed to the inner
    // backend.
    if (recording() && pixels != nullptr && stride >= width) {
        Writer record;
        record.u32(address);
        record.u32(width);
        record.u32(height);
        const uint64_t row = uint64_t{width} * 4;
        record.bytes.reserve(12 + row * height);
        for (uint32_t y = 0; y < height; ++y) {
            // Rows are stored without their padding: at width 480 and stride 512, 1920 bytes are
            // taken from every 2048.
            record.run(pixels + uint64_t{y} * stride * 4, static_cast<size_t>(row));
        }
        write_record(Kind::Upload, record);
    }
    inner->upload_frame(address, pixels, width, height, stride);
}

// Remembers the address and image shown last, which end_frame writes into the FrameEnd record.
PresentedImage RecordBackend::display_image(uint32_t address) {
    const PresentedImage image = inner->display_image(address);
    display_address = address;
    presented_image = image;
    return image;
}

bool RecordBackend::capture_frame(const std::string& path) {
    return inner->capture_frame(path);
}

bool RecordBackend::draws_pictures() const {
    return inner->draws_pictures();
}

uint64_t RecordBackend::draws_submitted() const {
    return inner->draws_submitted();
}

uint64_t RecordBackend::frames_presented() const {
    return inner->frames_presented();
}

bool RecordBackend::supports_internal_scale() const {
    return inner->supports_internal_scale();
}

void RecordBackend::set_internal_scale(uint32_t scale) {
    inner->set_internal_scale(scale);
}

std::array<uint32_t, 2> RecordBackend::target_size() {
    return inner->target_size();
}

std::unique_ptr<GeBackend> make_record_backend() {
    const std::string variable = kelvane::env_name("GE_RECORD_INNER");
    const char* value = kelvane::env("GE_RECORD_INNER");
    std::string name = value != nullptr && value[0] != '\0' ? value : kDefaultInner;
    // Asking for this backend by its own name would lead back into this function without end.
    if (name == "record") {
        std::cerr << std::string("[gerec] the record backend cannot record itself; recording vulkan\n");
        name = kDefaultInner;
    }
    std::unique_ptr<GeBackend> inner = kelvane::gpu::make_backend(name);
    if (inner == nullptr) {
        std::cerr << "[gerec] " + variable + "=" + name + ": there is no such backend\n";
        return nullptr;
    }
    return std::make_unique<RecordBackend>(std::move(inner), name);
}

// A const at namespace scope is local to its file by default; this declaration gives it external
// linkage, so other files can refer to it.
extern const kelvane::gpu::BackendRegistration record_backend_registration;
const kelvane::gpu::BackendRegistration record_backend_registration("record",
                                                                    "records another backend's calls to a .gerec file",
                                                                    [] { return make_record_backend(); });

}  // namespace vesk::gerec
