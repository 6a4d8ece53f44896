// The SAS voice synthesiser: 32 voices that play PlayStation ADPCM (VAG)
// samples, 16-bit PCM or noise, each with a pitch, four volumes and an
// envelope, mixed with the SPU reverb into grains of 16-bit stereo frames.
// Sample data is read straight from guest memory while rendering.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "audio/sas_reverb.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::audio {

inline constexpr uint32_t kSasVoices = 32;
inline constexpr uint32_t kSasDefaultGrain = 256;
inline constexpr uint32_t kSasMaxGrain = 2048;

inline constexpr uint32_t kSasInvalidGrain = 0x80420001;
inline constexpr uint32_t kSasInvalidOutputMode = 0x80420003;
inline constexpr uint32_t kSasInvalidVoice = 0x80420010;
inline constexpr uint32_t kSasInvalidCurve = 0x80420013;
inline constexpr uint32_t kSasInvalidRate = 0x80420019;

// Phases of both kinds of envelope.
enum EnvelopePhase : int32_t { kEnvelopeOff = 0, kAttack = 1, kDecay = 2, kSustain = 3, kRelease = 4 };

struct SasVoice {
    uint32_t address = 0;
    uint32_t size = 0;
    bool loop = false;
    bool pcm = false;
    bool noise = false;
    uint32_t noise_clock = 0;
    int32_t noise_timer = 0;
    uint16_t noise_level = 1;
    uint32_t pitch = 0x1000;  // source samples per frame, 4.12 fixed point
    int32_t left_volume = 0x1000;
    int32_t right_volume = 0x1000;
    int32_t effect_left = 0;
    int32_t effect_right = 0;
    bool playing = false;
    bool paused = false;
    uint32_t position = 0;    // byte offset of the next ADPCM block or PCM sample
    uint32_t loop_start = 0;  // byte offset of the last block flagged as loop start
    int32_t decoded_index = 28;
    uint32_t phase = 0;
    int32_t history1 = 0;
    int32_t history2 = 0;
    std::array<int16_t, 28> decoded{};
    int16_t previous_sample = 0;
    int16_t current_sample = 0;
    bool ended = false;
    bool primed = false;
    bool simple_envelope = false;
    uint32_t adsr1 = 0;
    uint32_t adsr2 = 0;
    int32_t envelope_phase = kEnvelopeOff;
    int32_t envelope_level = 0;  // 0 to 0x7fff
    int32_t envelope_wait = 0;
    bool explicit_envelope = false;
    std::array<int64_t, 4> rates{};    // attack, decay, sustain, release
    std::array<uint8_t, 4> curves{};   // the same order
    int64_t sustain_level = 0;
    int64_t height = 0;  // 0 to 0x40000000
};

// The process-wide switches of the synthesiser, read once.
struct SasSwitches {
    bool clamp_each = false;   // VESK_SAS_CLAMP_EACH
    bool no_envelope = false;  // VESK_SAS_NO_ENV
    bool no_reverb = false;    // VESK_NO_REVERB
    bool trace = false;        // VESK_TRACE_AUDIO
};
const SasSwitches& sas_switches();

// One step of the SPU envelope rule: frames to wait and the level change.
struct AdsrStep {
    int32_t wait;
    int32_t step;
};
AdsrStep spu_adsr_step(int32_t rate, bool increasing, bool exponential, int32_t level);

class SasCore {
public:
    SasCore();

    void init(uint32_t grain, uint32_t voice_count, uint32_t output_mode);
    void set_voice(uint32_t voice, uint32_t address, uint32_t size, bool loop);
    void set_voice_pcm(uint32_t voice, uint32_t address, uint32_t size, int32_t loop_position);
    void set_noise(uint32_t voice, uint32_t clock);
    void set_pitch(uint32_t voice, uint32_t pitch);
    void set_volume(uint32_t voice, int32_t left, int32_t right, int32_t effect_left, int32_t effect_right);
    void set_simple_adsr(uint32_t voice, uint32_t word1, uint32_t word2);
    uint32_t set_adsr_rates(uint32_t voice, uint32_t flags, const std::array<int32_t, 4>& rates);
    uint32_t set_adsr_curves(uint32_t voice, uint32_t flags, const std::array<uint32_t, 4>& curves);
    uint32_t set_sustain_level(uint32_t voice, int32_t level);
    uint32_t set_grain(uint32_t grain);
    uint32_t set_output_mode(uint32_t mode);
    void set_pause(uint32_t mask, bool paused);
    void key_on(uint32_t voice);
    void key_off(uint32_t voice);
    uint32_t end_flag() const;
    uint32_t pause_flags() const;
    int32_t envelope_height(uint32_t voice) const;
    void set_reverb_volume(int32_t left, int32_t right);
    void set_reverb_switches(bool dry, bool wet);
    // Renders `frames` interleaved stereo frames; allocates nothing once the
    // mix buffers have grown to the largest grain asked for.
    void render(const ambrel::GuestMemory& memory, int16_t* out, uint64_t frames);

    uint32_t grain = kSasDefaultGrain;
    uint32_t voice_count = kSasVoices;
    uint32_t output_mode = 0;
    std::array<SasVoice, kSasVoices> voices{};
    SasReverb reverb;
    int32_t reverb_volume_left = 0;
    int32_t reverb_volume_right = 0;
    bool dry_on = true;
    bool wet_on = false;
    // sas_switches() for a new core; tests set them directly.
    SasSwitches switches;

private:
    void make_envelope_explicit(SasVoice& voice);
    void decode_block(const ambrel::GuestMemory& memory, SasVoice& voice);
    void advance_source(const ambrel::GuestMemory& memory, SasVoice& voice);
    void step_envelope(SasVoice& voice);
    void step_explicit_envelope(SasVoice& voice);
    void render_voice(const ambrel::GuestMemory& memory, SasVoice& voice, uint64_t frames, bool reverb_active);

    std::vector<int32_t> dry_mix;
    std::vector<int32_t> reverb_send;
    std::vector<int32_t> reverb_output;
};

// The core of a handle, made with the values of a new core on first use.
// At most kSasCoreLimit cores are kept: a new handle past that forgets the
// core used longest ago.
inline constexpr size_t kSasCoreLimit = 64;
SasCore& sas_core(uint32_t handle);
size_t sas_core_count();

}  // namespace kelvane::audio
