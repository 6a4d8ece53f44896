// The interface between the program and its codec module, the shared module
// that holds every FFmpeg call. FFmpeg's libraries bring in about a hundred
// shared libraries of their own, so the program loads the module only when a
// decoder first opens, not at start-up. The module is built with the program
// by the same compiler, so the interface is plain C++: sessions that mirror
// the decoder classes, made by the module's one exported function.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "movie/decoders.h"

namespace kelvane::movie::codecs {

// Raised whenever anything below changes shape; a module of another version
// is refused rather than called.
inline constexpr uint32_t kInterfaceVersion = 1;
// The module's file, next to the program.
inline constexpr char kModuleFileName[] = "libvesk_codecs.so";
// Its one exported function, of type EntryPoint.
inline constexpr char kEntryPointName[] = "vesk_codec_module";

// One ATRAC decoder's FFmpeg objects: AtracDecoder's operations with the same
// results, the argument checks included.
class AtracSession {
public:
    virtual ~AtracSession() = default;
    virtual bool open(audio::AtracCodec codec, uint32_t channels, uint32_t block_align,
                      std::span<const uint8_t> extradata) = 0;
    virtual bool is_open() const = 0;
    // `packet` is not empty; `out` holds 2 x max_frame_samples of the open codec.
    virtual uint64_t decode(std::span<const uint8_t> packet, int16_t* out) = 0;
    virtual void reset() = 0;
};

// One H.264 decoder's FFmpeg objects and its draining state: AvcDecoder's
// operations with the same results.
class AvcSession {
public:
    virtual ~AvcSession() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual bool decode(std::span<const uint8_t> unit, Picture& out) = 0;
    virtual bool drain(Picture& out) = 0;
    virtual void reset() = 0;
};

struct Module {
    uint32_t version = 0;  // first, so that any module's can be read
    std::unique_ptr<AtracSession> (*make_atrac)() = nullptr;
    std::unique_ptr<AvcSession> (*make_avc)() = nullptr;
};

using EntryPoint = const Module* (*)();

// Loads the module from the first of `candidates` that exists, a broken one
// not being passed over for another build's, and keeps it loaded for the rest
// of the process. Nothing, with the reason in `error`, when none exists or the
// file is not a module of this build.
const Module* load_module(const std::vector<std::filesystem::path>& candidates, std::string& error);

// Whether one of `candidates` is there to be loaded, looked up without
// loading it, so that asking costs start-up nothing.
bool module_present(const std::vector<std::filesystem::path>& candidates);

}  // namespace kelvane::movie::codecs
