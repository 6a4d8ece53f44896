// The run-time side of an open pack: finding a texture's replacement,
// queueing it, and the loader threads that read and decode its PNG.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>

#include "config/env.h"
#include "gpu/ge/draw_records.h"
#include "gpu/texture_pack/pack_text.h"
#include "gpu/texture_pack/png_canvas.h"
#include "gpu/texture_pack/texture_pack.h"
#include "platform/file.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace fs = std::filesystem;

namespace {

// The largest PNG an 8192 x 8192 image can need: 16-bit RGBA stored
// without compression, with room for deflate's block headers and chunks.
// Anything larger is refused before it is read.
constexpr uint64_t kRawImageBytes = uint64_t{kReplacementMaxSide} * (1 + uint64_t{kReplacementMaxSide} * 8);
// With a side of 8192 a row is one filter byte and 65536 sample bytes, so the raw image is
// 536879104 bytes. A 64th of that and one more MiB bring the limit to 546316416.
constexpr uint64_t kMaxPngBytes = kRawImageBytes + kRawImageBytes / 64 + (1u << 20);

// Only `missing` makes decode try another spelling. `refused` comes with its reason already
// written, while the caller words the reasons for the other two failures.
enum class OpenResult : uint8_t { opened, missing, too_large, refused };

// The image opened as every file named from outside is: a FIFO, a device or
// a socket is refused at once instead of holding the loader. A file that
// gives no byte (empty, or a folder) counts as missing, so that another
// spelling of its name is tried.
OpenResult open_image(const fs::path& path, platform::ReadOnlyFile& file, std::string& why) {
    std::string error;
    if (!file.open(path, error)) {
        std::error_code failed;
        const fs::file_status status = fs::status(path, failed);
        // The status is looked up only after a failed open, to tell a special file from an absent
        // one. A regular file that will not open still counts as missing.
        if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
            why = error;
            return OpenResult::refused;
        }
        return OpenResult::missing;
    }
    if (file.size() > kMaxPngBytes) {
        return OpenResult::too_large;
    }
    uint8_t first = 0;
    if (file.read_at(0, std::span(&first, 1)) == 0) {
        // The caller may open a second path with this same object, so the useless file is closed
        // first.
        file.close();
        return OpenResult::missing;
    }
    return OpenResult::opened;
}

// An image drawn for a hash range covering part of the texture sits in a
// canvas as large, in proportion, as the whole texture.
CanvasSize canvas_size_for(const Replacement& replacement) {
    // The replacement is captured by reference and must outlive the returned function; decode uses
    // it only within one call.
    return [&replacement](uint32_t iw, uint32_t ih, uint32_t& out_w, uint32_t& out_h) {
        out_w = iw;
        out_h = ih;
        // A 512-wide texture hashed over 256 texels, with an image 1024 wide, gets a canvas 512 *
        // 1024 / 256 = 2048 wide. A hashed width of zero leaves the image's own width and avoids
        // the division, and the 64-bit product cannot overflow.
        if (replacement.hashed_width != 0 && replacement.hashed_width < replacement.texture_width) {
            out_w = static_cast<uint32_t>(uint64_t{replacement.texture_width} * iw / replacement.hashed_width);
        }
        if (replacement.hashed_height != 0 && replacement.hashed_height < replacement.texture_height) {
            out_h = static_cast<uint32_t>(uint64_t{replacement.texture_height} * ih / replacement.hashed_height);
        }
        out_w = std::min(out_w, kReplacementMaxSide);
        out_h = std::min(out_h, kReplacementMaxSide);
    };
}

std::string hex(uint32_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

// A failed read and an empty file give the same empty result, and no size limit applies.
std::vector<uint8_t> read_binary_file(const fs::path& path) {
    std::string ignored;
    std::optional<std::vector<uint8_t>> bytes =
        platform::read_regular_file(path, std::numeric_limits<uint64_t>::max(), ignored);
    return bytes ? std::move(*bytes) : std::vector<uint8_t>();
}

bool texture_pack_trace_switch(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

namespace {

// Returning a reference to the static lets the test hook overwrite the value that later calls
// read.
bool& texture_pack_trace_read() {
    static bool on = texture_pack_trace_switch(env("TRACE_TEXTURE_PACK"));
    return on;
}

}  // namespace

bool texture_pack_trace() {
    return texture_pack_trace_read();
}

void reread_texture_pack_trace_for_tests() {
    texture_pack_trace_read() = texture_pack_trace_switch(env("TRACE_TEXTURE_PACK"));
}

// Up to 7 hardware threads, or an unknown count of 0, give one loader; 8 or more give two.
unsigned TexturePack::loader_count(unsigned hardware_threads) {
    return std::clamp(hardware_threads / 4, 1u, 2u);
}

std::unique_ptr<TexturePack> TexturePack::open(const fs::path& folder, const std::string& game_id,
                                               std::string& error) {
    std::unique_ptr<TexturePack> pack = parse(folder, game_id, error);
    if (pack) {
        // Loaders start only after parsing succeeded, so they never see a half-filled pack.
        pack->start_loaders(loader_count(std::thread::hardware_concurrency()));
    }
    return pack;
}

void TexturePack::start_loaders(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        loader_threads_.emplace_back([this] { loader_main(); });
    }
}

TexturePack::~TexturePack() {
    {
        // Setting the flag under the mutex keeps a loader from missing the wake-up between testing
        // it and going to sleep. Both conditions are notified because a loader may be waiting for
        // work or for space. Requests still queued are dropped, but a decode under way finishes
        // before its join returns.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_ = true;
    }
    work_.notify_all();
    space_.notify_all();
    for (std::thread& loader : loader_threads_) {
        loader.join();
    }
}

uint64_t TexturePack::pending_bytes() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return pending_bytes_;
}

template <typename Map>
typename Map::const_iterator TexturePack::lookup(const Map& map, const TexturePackKey& key) const {
    const uint64_t all = key.cache_key;
    const uint32_t hash = key.data_hash;
    const uint64_t size = all & 0xFFFFFFFFull;
    const uint64_t address = all & 0xFFFFFFFF00000000ull;
    const bool addressed = !options.ignore_address;
    // The order is the priority, as the first match wins. The upper half of the cache key is the
    // address and the lower half the size; a zero stands for a part the entry leaves open.
    // `allowed` runs parallel to this list, so both must change together.
    const TexturePackKey tries[] = {{all, hash}, {size, 0}, {all, 0}, {size, hash}, {address, hash}, {address, 0},
                                    {0, hash}};
    const bool allowed[] = {true, true, addressed, true, addressed, addressed, true};
    for (size_t i = 0; i < std::size(tries); ++i) {
        if (!allowed[i]) {
            continue;
        }
        if (auto found = map.find(tries[i]); found != map.end()) {
            return found;
        }
    }
    return map.end();
}

std::shared_ptr<Replacement> TexturePack::find(const ambrel::GuestMemory& memory, const TextureState& state,
                                               uint16_t max_v) {
    TexturePackKey key;
    uint32_t hashed_width = 0;
    uint32_t hashed_height = 0;
    if (!compute_texture_pack_key(memory, state, max_v, options, key, hashed_width, hashed_height)) {
        return {};
    }
    const auto found = lookup(hashes, key);
    if (texture_pack_trace()) {
        std::string suffix = " (not in the pack)";
        if (found != hashes.end()) {
            suffix = found->second.empty() ? " (kept by the pack)" : " -> " + found->second;
        }
        platform::write_line(std::cout, "[texpack] 0x" + hex(state.address) + " " + std::to_string(state.width) + "x" +
                         std::to_string(state.height) + " fmt=" + std::to_string(static_cast<uint32_t>(state.format)) +
                         " key " + format_texture_pack_key(key) + suffix);
    }
    // An empty name is an entry that deliberately keeps the game's own texture, so it ends the
    // search just as a missing entry does.
    if (found == hashes.end() || found->second.empty()) {
        return {};
    }
    const std::string& name = found->second;
    // Replacements are shared by image name. The first texture to ask for an image fixes the
    // texture size, hashed size and filter that later keys naming it receive.
    if (auto existing = replacements_.find(name); existing != replacements_.end()) {
        return existing->second;
    }
    auto made = std::make_shared<Replacement>();
    made->path = folder / fs::path(name);
    made->name = name;
    made->texture_width = state.width;
    made->texture_height = state.height;
    made->hashed_width = hashed_width;
    made->hashed_height = hashed_height;
    if (auto filter = lookup(filters, key); filter != filters.end()) {
        made->filter = filter->second;
    } else if (auto fallback = filters.find(TexturePackKey{}); fallback != filters.end()) {
        made->filter = fallback->second;
    }
    replacements_.emplace(name, made);
    return made;
}

void TexturePack::request(Replacement& replacement) {
    if (replacement.status.load(std::memory_order_acquire) != ReplacementStatus::unrequested) {
        return;
    }
    // The status must change before the pointer is queued; stored afterwards, it could overwrite
    // the `ready` or `failed` of a fast loader. The queue holds plain pointers, and for
    // replacements made by find the map entry keeps them alive.
    replacement.status.store(ReplacementStatus::queued, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(&replacement);
    }
    work_.notify_one();
}

void TexturePack::consumed(Replacement& replacement) {
    // The size is taken before the swap empties the vector, and the swap gives the memory back
    // where clear() would keep the capacity. Call this only once the status is `ready`, since
    // until then a loader may be writing the pixels.
    const uint64_t bytes = replacement.pixels.size();
    std::vector<uint8_t>().swap(replacement.pixels);
    replacement.status.store(ReplacementStatus::released, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        pending_bytes_ -= std::min(pending_bytes_, bytes);
    }
    space_.notify_all();
}

void TexturePack::loader_main() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;
        }
        // The budget is tested before a decode, when the image's size is still unknown, so the
        // total can pass the limit by the images being decoded. The limit of 268435456 bytes
        // equals one 8192 x 8192 RGBA canvas.
        while (pending_bytes_ >= kReplacementPendingLimit) {
            space_.wait(lock);
            if (stop_) {
                return;
            }
        }
        // Another loader may have taken the last request meanwhile.
        if (queue_.empty()) {
            continue;
        }
        Replacement* next = queue_.front();
        queue_.pop_front();
        // decode takes this mutex itself to count its pixels, so holding it here would deadlock;
        // releasing it also lets the render thread queue requests meanwhile.
        lock.unlock();
        decode(*next);
        lock.lock();
    }
}

fs::path TexturePack::resolve(const std::string& name) {
    // The caller holds index_mutex_. The folder is walked once, on the first name not found as
    // written, so files added later are not in the index. A walk that fails midway keeps what it
    // had gathered.
    if (!index_built_) {
        index_built_ = true;
        std::error_code failed;
        fs::recursive_directory_iterator walk(folder, failed);
        for (const fs::recursive_directory_iterator end; !failed && walk != end; walk.increment(failed)) {
            std::error_code status_failed;
            if (!walk->is_regular_file(status_failed) ||
                (walk->is_symlink(status_failed) && !stays_inside(walk->path()))) {
                continue;
            }
            std::string relative = walk->path().lexically_relative(folder).generic_string();
            // When two paths differ only in ASCII case, the first one walked keeps the entry. Keys
            // use forward slashes on every platform.
            files_.try_emplace(lowercase(relative), walk->path());
        }
    }
    const auto found = files_.find(lowercase(name));
    return found != files_.end() ? found->second : fs::path();
}

void TexturePack::decode(Replacement& replacement) {
    // The file stays open while it decodes and is read through a small
    // buffer: its bytes are never held whole.
    platform::ReadOnlyFile file;
    std::string reason;
    // A link is followed only to a file inside the pack folder.
    const auto open_inside = [&](const fs::path& path) {
        if (std::error_code failed; fs::exists(path, failed) && !stays_inside(path)) {
            reason = "it leads out of the pack folder";
            return OpenResult::refused;
        }
        return open_image(path, file, reason);
    };
    // The name is tried exactly as written first, so the folder walk is paid for only when that
    // finds nothing.
    OpenResult opened = open_inside(replacement.path);
    if (opened == OpenResult::missing) {
        fs::path other;
        {
            // Loaders share the index, so building and searching it are serialised. A mutex of its
            // own keeps a long walk from blocking the render thread on the queue.
            std::lock_guard<std::mutex> lock(index_mutex_);
            other = resolve(replacement.name);
        }
        if (!other.empty()) {
            opened = open_inside(other);
        }
    }
    PngCanvas canvas;
    if (opened == OpenResult::refused) {
        // The reason is already given.
    } else if (opened == OpenResult::missing) {
        reason = "missing or unreadable";
    } else if (opened == OpenResult::too_large) {
        reason = "too large";
    } else if (decode_png(file, kReplacementMaxSide, canvas_size_for(replacement), canvas, reason)) {
        file.close();
        replacement.width = canvas.width;
        replacement.height = canvas.height;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            // The bytes are counted before `ready` is published. Otherwise consumed could run
            // first, subtract from a total without them, and leave them counted for good.
            pending_bytes_ += canvas.pixels.size();
        }
        replacement.pixels = std::move(canvas.pixels);
        if (texture_pack_trace()) {
            platform::write_line(std::cout, "[texpack] decoded " + replacement.name + " " +
                                                std::to_string(canvas.width) + "x" + std::to_string(canvas.height));
        }
        // This store hands the size and pixels to the render thread, so it comes after the last
        // use of the replacement here, the trace included.
        replacement.status.store(ReplacementStatus::ready, std::memory_order_release);
        return;
    }
    platform::write_line(std::cerr, "[texpack] cannot use " + replacement.name + ": " + reason);
    // A failure is final: request accepts only `unrequested`, so the image is neither retried nor
    // reported again.
    replacement.status.store(ReplacementStatus::failed, std::memory_order_release);
}

}  // namespace kelvane::gpu
