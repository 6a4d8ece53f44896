// The two files that carry pipeline work across runs: the driver's pipeline
// cache data and the list of pipeline keys the game needed. Both come from
// disk and are checked as untrusted input before anything reaches the driver
// or a shader.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/vulkan/shader_interface.h"

namespace kelvane::gpu {

// Far above what a driver keeps for one game's pipelines; a larger file is
// not read at all.
inline constexpr uint64_t kPipelineCacheFileCap = 64ull << 20;
inline constexpr uint32_t kPipelineCacheHeaderBytes = 32;
inline constexpr uint32_t kPipelineKeysVersion = 6;
inline constexpr uint32_t kPipelineKeyWords = 25;
inline constexpr uint32_t kPipelineKeysMax = 4096;
inline constexpr uint32_t kPipelineKeysHeaderBytes = 16;
inline constexpr uint64_t kPipelineKeysFileMax =
    kPipelineKeysHeaderBytes + uint64_t{kPipelineKeyWords} * 4 * kPipelineKeysMax;

// What the background prewarm may spend on a keys file: the keys it builds
// at most, and the resident memory its builds may add. Keys that pass every
// check can still ask for pipelines of megabytes each on a software driver,
// so a crafted file of the largest count would otherwise fill the memory.
inline constexpr uint32_t kPrewarmKeysMax = 1024;
inline constexpr uint64_t kPrewarmMemoryBudget = 256ull << 20;

struct PipelineCacheIdentity {
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint8_t uuid[16]{};
};

// Why cache data cannot be handed to this device, or empty when it can.
std::string pipeline_cache_rejection(std::span<const uint8_t> data, const PipelineCacheIdentity& device);

// The cache file's bytes, empty when it is missing; a file above the cap is
// left unread with `reason` set.
std::vector<uint8_t> read_pipeline_cache_file(const std::filesystem::path& path, std::string& reason);

// A key as the 25 words of the keys file (word 15 holds the colour test,
// the depth clamp and whether the draw is untextured), and back with the masks applied
// and booleans normalised; null for a key whose values the fragment program
// cannot use (a NaN or infinite pixel scale, or a zero or negative one where
// the dither divides by it).
std::array<uint32_t, kPipelineKeyWords> pipeline_key_words(const PipelineKey& key);
std::optional<PipelineKey> pipeline_key_from_words(std::span<const uint32_t, kPipelineKeyWords> words);

// The keys of a whole keys file in file order, null when the file fails a
// check; refused keys are left out.
std::optional<std::vector<PipelineKey>> parse_pipeline_keys(std::span<const uint8_t> file);
// The keys file for `keys`, holding at most the first 4096.
std::vector<uint8_t> pipeline_keys_file(std::span<const PipelineKey> keys);
// Reads a keys file whole; null when it does not open, is no regular file or
// its length is outside the bounds.
std::optional<std::vector<uint8_t>> read_pipeline_keys_file(const std::filesystem::path& path);

// Writes `bytes` to `path` + ".partial" and moves that over `path` only
// when the whole write succeeded, so that a failure leaves the old file.
bool replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace kelvane::gpu
