// A growing WAV file of 16-bit stereo PCM at 44100 Hz whose header is patched
// after every write, so that a file cut off at any moment is a valid WAV
// holding exactly the frames that reached it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvane {

class WavFile {
public:
    WavFile() = default;
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Creates (or empties) the file and writes a header of no frames; false
    // with the system's reason in error() when the file cannot be created or
    // its header not written. A file it made but could not start is removed;
    // something there that is not a regular file is refused and left alone.
    bool open(const std::filesystem::path& path);
    bool is_open() const { return handle >= 0; }
    // True once a write failed: the file was closed where it stood.
    bool failed() const { return stopped; }
    uint64_t frames() const { return written; }
    const std::string& path() const { return name; }
    // Why the last open or write failed; empty while none did.
    const std::string& error() const { return reason; }

    // Appends interleaved left and right samples. A write the system does
    // not take whole counts nothing: the file is closed with one line on the
    // standard output, its header still naming only the frames before.
    bool append(const int16_t* samples, uint64_t frame_count);
    // Appends silence in pieces of at most 4096 frames from one zero buffer.
    bool append_silence(uint64_t frame_count);
    void close();

private:
    bool write_at(uint64_t offset, const void* bytes, uint64_t size);
    bool patch_header();
    void stop();

    int handle = -1;
    uint64_t written = 0;
    bool stopped = false;
    std::string name;
    std::string reason;
};

}  // namespace kelvane
