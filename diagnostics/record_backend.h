// The GE backend "record": forwards every call to another backend and, over
// a window of guest frames, writes the calls and the guest memory they read
// into a .gerec file that the replay tool plays back without the game.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "diagnostics/gerec_format.h"
#include "gpu/ge/backend.h"
#include "platform/file_stream.h"

namespace vesk::gerec {

class Writer;

class RecordBackend final : public kelvane::gpu::GeBackend {
public:
    RecordBackend(std::unique_ptr<kelvane::gpu::GeBackend> inner, std::string inner_name);
    ~RecordBackend() override;
    RecordBackend(const RecordBackend&) = delete;
    RecordBackend& operator=(const RecordBackend&) = delete;

    bool needs_window() const override;
    bool initialize(const kelvane::gpu::BackendContext& context, std::string& error) override;
    void shutdown() override;
    void end_frame() override;
    void begin_display_list() override;
    bool gpu_decode() const override;
    bool check_gpu_decode() const override;
    void submit(const kelvane::gpu::DrawCall& draw, const ambrel::GuestMemory& memory) override;
    void block_transfer(const kelvane::gpu::BlockTransfer& transfer, ambrel::GuestMemory& memory) override;
    void write_back_frame(ambrel::GuestMemory& memory) override;
    void read_back_framebuffer(uint32_t address, ambrel::GuestMemory& memory) override;
    bool write_back_depth(uint32_t framebuffer_address, uint32_t depth_address, uint32_t depth_width,
                          ambrel::GuestMemory& memory, const char* reason) override;
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride) override;
    kelvane::gpu::PresentedImage display_image(uint32_t address) override;
    bool capture_frame(const std::string& path) override;
    bool draws_pictures() const override;
    uint64_t draws_submitted() const override;
    uint64_t frames_presented() const override;
    bool supports_internal_scale() const override;
    void set_internal_scale(uint32_t scale) override;
    std::array<uint32_t, 2> target_size() override;

private:
    enum class State : uint8_t { waiting = 0, recording = 1, finished = 2 };

    bool recording() const { return state == State::recording; }
    void start_recording(uint64_t presented);
    void finish_recording();
    void write_record(Kind kind, const Writer& payload);
    // Ends a recording whose stream failed: the partial file is dropped.
    void abandon_recording();
    void capture_video_memory(const ambrel::GuestMemory& memory);
    void capture_guest_range(const ambrel::GuestMemory& memory, uint32_t address, uint64_t length);
    void capture_texture(const ambrel::GuestMemory& memory, const kelvane::gpu::DrawCall& draw);
    void sample_frame_buffer(const ambrel::GuestMemory& memory, const kelvane::gpu::DrawCall& draw);
    // Drops the fingerprints of captured ranges that overlap [address,
    // address + length) other than `keep`: the replay's bytes there are no
    // longer those the fingerprints describe. With `memory`, a range whose
    // guest bytes still match its fingerprint is kept, since what was just
    // written over it are those same bytes.
    void forget_overlapping(const ambrel::GuestMemory* memory, uint32_t address, uint64_t length,
                            std::pair<uint32_t, uint32_t> keep);
    std::string partial_path() const { return file + ".part"; }

    std::unique_ptr<kelvane::gpu::GeBackend> inner;
    std::string inner_name;
    bool active = false;
    std::string file;
    uint64_t first_frame = 1;
    uint64_t frame_count = 3;
    State state = State::waiting;
    platform::OutputFileStream stream;
    uint64_t last_frame = 0;
    uint32_t frames_recorded = 0;
    uint64_t records_written = 0;
    uint32_t records_this_frame = 0;
    uint32_t draws_this_frame = 0;
    uint32_t display_address = 0;
    kelvane::gpu::PresentedImage presented_image;
    bool video_memory_captured = false;
    uint64_t ranges_left_out = 0;
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> captured_ranges;
    std::set<uint32_t> sampled_frame_buffers;
};

// The factory registered as "record"; empty when the inner backend that
// VESK_GE_RECORD_INNER names cannot be made.
std::unique_ptr<kelvane::gpu::GeBackend> make_record_backend();

// The bytes a texture of this format and size occupies in guest memory; 0
// for a format the GE does not have.
uint64_t recorded_texture_bytes(uint32_t format, uint32_t buffer_width, uint32_t width, uint32_t height);

// 64-bit FNV-1a over whole little-endian 8-byte words, then the tail bytes.
uint64_t range_hash(const uint8_t* bytes, uint64_t length);

}  // namespace vesk::gerec
