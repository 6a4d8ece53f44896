// The sceAudio library: eight output channels the game reserves, fills with
// blocks of 16-bit samples and releases, and the one SRC channel of the
// sceAudioOutput2 functions. Each output mixes its block into the audio sink
// at the channel's own cursor and then holds the calling guest thread until
// the channel's previous block would have finished playing, which paces the
// game's audio threads to 44100 frames per second of guest time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ambrel {
class GuestMemory;
struct AllegrexContext;
}  // namespace ambrel

namespace kelvane {
class HleRegistrar;
}

namespace kelvane::audio {

inline constexpr uint32_t kAudioChannels = 8;
inline constexpr uint32_t kAudioChannelError = 0x80260002;
// A channel format with this bit carries one sample per frame.
inline constexpr uint32_t kMonoFormat = 0x10;

struct AudioChannel {
    bool reserved = false;
    uint32_t sample_count = 0;  // frames per output block
    uint32_t format = 0;
    uint64_t due = 0;     // guest microseconds at which the queued audio ends
    uint64_t cursor = 0;  // in the audio sink's frame numbering
};

struct AudioChannels {
    std::array<AudioChannel, kAudioChannels> channels{};
    int32_t src = -1;  // the SRC channel's index, -1 when none is reserved
    std::vector<int16_t> scratch;
};

// The process-wide table, all channels free at first.
AudioChannels& audio_channels();

// Frames still queued on a channel at guest time `now`.
uint32_t rest_frames(const AudioChannel& channel, uint64_t now);

// Mixes one block of the channel into the sink and paces the calling thread;
// the call's result is the sample count (or the channel error).
void output_block(ambrel::GuestMemory& memory, ambrel::AllegrexContext& context, uint32_t channel,
                  uint32_t left_volume, uint32_t right_volume, uint32_t buffer);

// Binds the sceAudio functions.
void register_sce_audio(HleRegistrar& registrar);

}  // namespace kelvane::audio
