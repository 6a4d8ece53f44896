// The decoder classes over the codec module's sessions. The module is looked
// for once, when the first decoder opens: next to the program, else where the
// build put it; neither place comes from outside input. A module that is
// missing or cannot be loaded is reported once, and every open fails from
// then on, as for a stream the codec refuses.
#include "movie/decoders.h"

#include <filesystem>
#include <string>
#include <vector>

#include "movie/codec_module.h"
#include "platform/dynamic_library.h"
#include "platform/line_writer.h"
#include "platform/process.h"

namespace kelvane::movie {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> module_candidates() {
    std::vector<fs::path> candidates;
    const fs::path program = platform::executable_path();
    if (!program.empty()) candidates.push_back(program.parent_path() / codecs::kModuleFileName);
    candidates.emplace_back(VESK_CODEC_MODULE_BUILD_PATH);
    return candidates;
}

// Whether a module is there, looked for once; the decoders' registrations
// ask, and a program without one registers the movie-skip handlers.
bool module_found() {
    static const bool found = codecs::module_present(module_candidates());
    return found;
}

// Looked for once; a module that cannot be had is reported once.
const codecs::Module* codec_module() {
    static const codecs::Module* const module = [] {
        std::string error;
        const codecs::Module* loaded = codecs::load_module(module_candidates(), error);
        if (loaded == nullptr)
            platform::write_line(std::cerr, "Movie: " + error + "; movies and ATRAC sound do not decode");
        return loaded;
    }();
    return module;
}

}  // namespace

namespace codecs {

const Module* load_module(const std::vector<fs::path>& candidates, std::string& error) {
    for (const fs::path& path : candidates) {
        std::error_code ignored;
        if (!fs::is_regular_file(path, ignored)) continue;
        std::string reason;
        platform::LibraryHandle library = platform::load_library(path, reason);
        if (library == nullptr) {
            error = "cannot load the codec module " + path.string() + " (" + reason + ")";
            return nullptr;
        }
        const auto entry = reinterpret_cast<EntryPoint>(platform::library_symbol(library, kEntryPointName));
        const Module* module = entry != nullptr ? entry() : nullptr;
        if (module == nullptr || module->version != kInterfaceVersion || module->make_atrac == nullptr ||
            module->make_avc == nullptr) {
            platform::unload_library(library);
            error = "the codec module " + path.string() + " is not one of this build";
            return nullptr;
        }
        return module;
    }
    error = std::string("the codec module ") + kModuleFileName + " is missing";
    return nullptr;
}

bool module_present(const std::vector<fs::path>& candidates) {
    for (const fs::path& path : candidates) {
        std::error_code ignored;
        if (fs::is_regular_file(path, ignored)) return true;
    }
    return false;
}

}  // namespace codecs

struct AvcDecoder::Impl {
    std::unique_ptr<codecs::AvcSession> session;
};

AvcDecoder::AvcDecoder() : impl_(std::make_unique<Impl>()) {}

AvcDecoder::~AvcDecoder() = default;

bool AvcDecoder::available() { return module_found(); }

bool AvcDecoder::open() {
    if (!impl_->session) {
        const codecs::Module* module = codec_module();
        if (module == nullptr) return false;
        impl_->session = module->make_avc();
    }
    return impl_->session->open();
}

void AvcDecoder::close() {
    if (impl_->session) impl_->session->close();
}

bool AvcDecoder::is_open() const { return impl_->session && impl_->session->is_open(); }

bool AvcDecoder::decode(std::span<const uint8_t> unit, Picture& out) {
    if (!impl_->session || unit.empty()) return false;
    return impl_->session->decode(unit, out);
}

bool AvcDecoder::drain(Picture& out) { return impl_->session && impl_->session->drain(out); }

void AvcDecoder::reset() {
    if (impl_->session) impl_->session->reset();
}

}  // namespace kelvane::movie

namespace kelvane::audio {

struct AtracDecoder::Impl {
    AtracCodec codec = AtracCodec::atrac3;
    std::unique_ptr<movie::codecs::AtracSession> session;
};

AtracDecoder::AtracDecoder() : impl_(std::make_unique<Impl>()) {}

AtracDecoder::~AtracDecoder() = default;

bool AtracDecoder::available() { return movie::module_found(); }

bool AtracDecoder::open(AtracCodec codec, uint32_t channels, uint32_t block_align,
                        std::span<const uint8_t> extradata) {
    if (!impl_->session) {
        const movie::codecs::Module* module = movie::codec_module();
        if (module == nullptr) return false;
        impl_->session = module->make_atrac();
    }
    if (!impl_->session->open(codec, channels, block_align, extradata)) return false;
    impl_->codec = codec;
    return true;
}

bool AtracDecoder::is_open() const { return impl_->session && impl_->session->is_open(); }

AtracCodec AtracDecoder::codec() const { return impl_->codec; }

uint64_t AtracDecoder::decode(std::span<const uint8_t> packet, int16_t* out) {
    if (!impl_->session || packet.empty()) return 0;
    return impl_->session->decode(packet, out);
}

void AtracDecoder::reset() {
    if (impl_->session) impl_->session->reset();
}

}  // namespace kelvane::audio
