// The texture dumper: every distinct texture written as a PNG named by its pack key.
#include "gpu/texture_pack/dumper.h"

#include <stb/stb_image_write.h>

#include <cstring>
#include <fstream>
#include <system_error>

#include "gpu/ge/draw_records.h"
#include "platform/atomic_file.h"

namespace kelvane::gpu {

namespace fs = std::filesystem;

namespace {

// Whether the status of `path` can be read: the file is there.
bool is_there(const fs::path& path) {
    std::error_code failed;
    const fs::file_status status = fs::status(path, failed);
    return !failed && status.type() != fs::file_type::not_found;
}

void append_bytes(void* context, void* data, int size) {
    auto& bytes = *static_cast<std::vector<uint8_t>*>(context);
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), begin, begin + size);
}

}  // namespace

TexturePackOptions dump_options() {
    TexturePackOptions options;
    options.hash = TexturePackHash::xxh64;
    options.ignore_address = true;
    return options;
}

TextureDumper::TextureDumper(fs::path folder_path) : folder(std::move(folder_path)) {
    std::error_code failed;
    fs::create_directories(folder, failed);
    const fs::path ini = folder / "textures.ini";
    if (!is_there(ini)) {
        std::ofstream header(ini, std::ios::binary | std::ios::trunc);
        header << kDumpIniHeader;
    }
    writer = std::thread([this] { writer_main(); });
}

TextureDumper::~TextureDumper() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_all();
    writer.join();
}

void TextureDumper::dump(const ambrel::GuestMemory& memory, const TextureState& state, uint16_t max_v,
                         const TexturePackOptions& options, const uint32_t* pixels) {
    TexturePackKey key;
    uint32_t width = 0;
    uint32_t height = 0;
    if (pixels == nullptr || !compute_texture_pack_key(memory, state, max_v, options, key, width, height)) {
        return;
    }
    std::string text = format_texture_pack_key(key);
    std::lock_guard<std::mutex> lock(mutex);
    if (seen.find(text) != seen.end()) {
        return;
    }
    const size_t waiting = jobs.size();
    seen.emplace(text, true);
    if (waiting > kDumpQueueLimit) {
        return;
    }
    Job job;
    job.path = folder / fs::path(text + ".png");
    job.width = width;
    job.height = height;
    // A hash range's image is the top-left part of the texture; the key
    // computation never reports more than the texture holds.
    job.pixels.resize(size_t{width} * height);
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(job.pixels.data() + size_t{row} * width, pixels + size_t{row} * state.width,
                    size_t{width} * sizeof(uint32_t));
    }
    jobs.push_back(std::move(job));
    wake.notify_one();
}

void TextureDumper::writer_main() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stop || !jobs.empty(); });
            if (jobs.empty()) {
                return;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        if (is_there(job.path)) {
            continue;
        }
        std::vector<uint8_t> bytes;
        if (stbi_write_png_to_func(append_bytes, &bytes, static_cast<int>(job.width), static_cast<int>(job.height), 4,
                                   job.pixels.data(), static_cast<int>(job.width * 4)) == 0) {
            continue;
        }
        // Under a name the pack reader passes over, then renamed: a run cut
        // short leaves no truncated image that every later run would skip.
        platform::replace_file(job.path, bytes, ".part");
    }
}

}  // namespace kelvane::gpu
