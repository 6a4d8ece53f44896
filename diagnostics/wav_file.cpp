/*
 * Writes samples at computed offsets and rewrites the two size fields of the header after each
 * append. The samples go first, so the header does not name frames that are still to be written. A
 * failed append ends in stop, which closes the handle, and a closed handle makes later appends
 * return false.
 */
#include "diagnostics/wav_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <span>

#include "audio/sink.h"
#include "diagnostics/console_line.h"
#include "platform/file.h"

namespace kelvane {

namespace {

constexpr uint64_t kHeaderBytes = 44;
constexpr uint64_t kSilencePiece = 4096;
constexpr uint64_t kBytesPerFrame = 4;

// WAV sizes are little endian whatever the host: 1764 is stored as E4 06 00 00.
void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

WavFile::~WavFile() {
    close();
}

bool WavFile::open(const std::filesystem::path& path) {
    // Must come before the count is reset, since closing an earlier file patches its header from
    // that count.
    close();
    name = path.string();
    written = 0;
    stopped = false;
    reason.clear();
    handle = platform::open_for_writing(path, reason);
    if (handle < 0) {
        return false;
    }
    const std::string header = audio::wav_header(0);
    if (!write_at(0, header.data(), header.size())) {
        platform::close_handle(handle);
        handle = -1;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return false;
    }
    return true;
}

bool WavFile::write_at(uint64_t offset, const void* bytes, uint64_t size) {
    int error = 0;
    if (platform::write_handle_at(handle, offset,
                                  std::span(static_cast<const uint8_t*>(bytes), static_cast<size_t>(size)), error)) {
        return true;
    }
    reason = std::strerror(error);
    return false;
}

bool WavFile::patch_header() {
    // The RIFF size must fit in 32 bits: past the limit the header names the
    // largest whole number of frames it can.
    const uint32_t data = static_cast<uint32_t>(std::min(written * kBytesPerFrame, audio::kWavDataLimit));
    std::array<uint8_t, 4> riff{};
    std::array<uint8_t, 4> chunk{};
    // The RIFF size leaves out its own 8 bytes of the 44 byte header: 441 frames give 1764 bytes
    // of data and a RIFF size of 1800.
    put32(riff.data(), data + 36);
    put32(chunk.data(), data);
    return write_at(4, riff.data(), riff.size()) && write_at(40, chunk.data(), chunk.size());
}

void WavFile::stop() {
    print_line("[vesk] audio capture: cannot write " + name + " (" + reason + "); it ends after " +
               std::to_string(written) + " frames");
    stopped = true;
    platform::close_handle(handle);
    handle = -1;
}

bool WavFile::append(const int16_t* samples, uint64_t frame_count) {
    if (!is_open()) {
        return false;
    }
    if (frame_count == 0) {
        return true;
    }
    if (!write_at(kHeaderBytes + written * kBytesPerFrame, samples, frame_count * kBytesPerFrame)) {
        stop();
        return false;
    }
    written += frame_count;
    if (!patch_header()) {
        stop();
        return false;
    }
    return true;
}

bool WavFile::append_silence(uint64_t frame_count) {
    // Two samples, left and right, for each frame of a piece. Silence of 10000 frames goes out as
    // 4096, 4096 and 1808.
    static const std::array<int16_t, kSilencePiece * 2> zeros{};
    while (frame_count > 0) {
        const uint64_t piece = std::min(frame_count, kSilencePiece);
        if (!append(zeros.data(), piece)) {
            return false;
        }
        frame_count -= piece;
    }
    return true;
}

void WavFile::close() {
    // Does nothing on a file already closed, so open and the destructor can call it at any time.
    if (handle >= 0) {
        patch_header();
        platform::close_handle(handle);
        handle = -1;
    }
}

}  // namespace kelvane
