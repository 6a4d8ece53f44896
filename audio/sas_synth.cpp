/*
 * Synthesises the sound of SAS cores, which sas_core creates on demand for a guest handle. Setters
 * describe a voice, key_on rewinds and starts it, and render then lets each playing voice add its
 * samples to a 32-bit mix and to the reverb's send. A voice's samples come from ADPCM blocks,
 * plain PCM or a noise generator and are scaled by an envelope stepped once a frame. The reverb is
 * added last, and the sum is clamped to 16 bits. A voice stops when its source ends or its release
 * reaches zero.
 */
#include "audio/sas_synth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "config/env.h"
#include "core/guest_memory.h"
#include "kernel/log.h"

namespace kelvane::audio {

namespace {

// Envelopes have two scales: a level up to 0x7fff that multiplies samples, and for explicit
// envelopes a finer height up to 0x40000000. Shifting a height right by 15 gives its level.
constexpr int32_t kMaxLevel = 0x7fff;
constexpr int64_t kMaxHeight = 0x40000000;
// A block has two header bytes and 14 data bytes, each holding two 4-bit samples, hence 28.
constexpr uint32_t kBlockBytes = 16;
constexpr int32_t kBlockSamples = 28;

// The PlayStation ADPCM prediction filters, in 64ths.
constexpr std::array<int32_t, 5> kFilter0 = {0, 60, 115, 98, 122};
constexpr std::array<int32_t, 5> kFilter1 = {0, 0, -52, -55, -60};

int32_t clamp16(int32_t value) {
    return std::clamp<int32_t>(value, -32768, 32767);
}

// 4096 is unity for the shifts by 12 in the mix. Negative volumes are kept and invert the sound.
int32_t clamp_volume(int32_t value) {
    return std::clamp<int32_t>(value, -4096, 4096);
}

// The synthesiser's statistics over all cores (VESK_TRACE_AUDIO).
struct SasStatistics {
    uint64_t key_ons = 0;
    // The largest number of voices playing at the start of a render since the last report.
    uint32_t voices = 0;
    uint64_t clipped = 0;
    int32_t peak = 0;
    uint64_t reverb_us = 0;
    uint64_t frames = 0;
};

SasStatistics& statistics() {
    static SasStatistics stats;
    return stats;
}

// Gives the current noise value and, when the timer runs out, first shifts in a new bit. Clock 0
// takes 4 a frame from a period of 0x20000, so the value holds for 32768 frames.
int16_t noise_step(SasVoice& voice) {
    voice.noise_timer -= static_cast<int32_t>(voice.noise_clock & 3) + 4;
    if (voice.noise_timer < 0) {
        const uint32_t level = voice.noise_level;
        // The leading 1 makes an all-zero register produce a one; without it the generator would
        // stay silent from zero.
        const uint32_t bit = 1u ^ ((level >> 15) & 1) ^ ((level >> 12) & 1) ^ ((level >> 11) & 1) ^ ((level >> 10) & 1);
        voice.noise_level = static_cast<uint16_t>((level << 1) | bit);
        const int32_t period = 0x20000 >> (voice.noise_clock >> 2);
        voice.noise_timer += period;
        // At the fastest clock the timer loses 7 a frame while the period is 4, so from 0 it goes
        // to -7, -3 and then 1. One addition would leave it negative.
        if (voice.noise_timer < 0) {
            voice.noise_timer += period;
        }
    }
    return static_cast<int16_t>(voice.noise_level);
}

// Attack accepts the rising curves, decay and release the falling ones and the direct value 5, and
// sustain any of the six.
bool allowed_curve(size_t phase, uint32_t curve) {
    switch (phase) {
    case 0: return curve == 0 || curve == 2 || curve == 4;
    case 1:
    case 3: return curve == 1 || curve == 3 || curve == 5;
    default: return curve <= 5;
    }
}

}  // namespace

const SasSwitches& sas_switches() {
    static const SasSwitches switches{env_set("SAS_CLAMP_EACH"), env_set("SAS_NO_ENV"), env_set("NO_REVERB"),
                                      env_set("TRACE_AUDIO")};
    return switches;
}

// Gives the change of level and the frames to wait until the next one. The low two bits of `rate`
// choose the size and the rest a shift: a rising rate 0 adds 7 * 2048 = 14336 each frame, and rate
// 48 adds 7 every second frame. Exponential rises slow to a quarter above 0x6000.
AdsrStep spu_adsr_step(int32_t rate, bool increasing, bool exponential, int32_t level) {
    const int32_t s = rate >> 2;
    const int32_t base = increasing ? 7 - (rate & 3) : (rate & 3) - 8;
    int32_t step = base * (1 << std::max(0, 11 - s));
    int32_t wait = 1 << std::max(0, s - 11);
    if (exponential && increasing && level > 0x6000) {
        wait *= 4;
    }
    if (exponential && !increasing) {
        // An exponential fall shrinks with the level, so half the level gives half the step. The
        // division can reach 0 near silence, and the test below then forces a step of -1 so that
        // the fall still arrives.
        step = static_cast<int32_t>(int64_t{step} * level / 0x8000);
    }
    if (step == 0) {
        step = increasing ? 1 : -1;
    }
    return {wait, step};
}

SasCore::SasCore() : switches(sas_switches()) {}

// Returns the core to silence: voices are cleared and the reverb loses its type. A grain outside
// the range falls back to the default without an error, and any size in the range is taken, where
// set_grain wants multiples of 32. A voice count of 0 becomes 1.
void SasCore::init(uint32_t new_grain, uint32_t new_voice_count, uint32_t mode) {
    grain = new_grain >= 1 && new_grain <= kSasMaxGrain ? new_grain : kSasDefaultGrain;
    voice_count = new_voice_count == 0 ? 1 : std::min(new_voice_count, kSasVoices);
    output_mode = mode;
    voices.fill(SasVoice{});
    reverb.reset();
    reverb_volume_left = 0;
    reverb_volume_right = 0;
    dry_on = true;
    wet_on = false;
}

// Describes the source without starting it; key_on does that. The size is cut to whole blocks, so
// 100 bytes play as 96.
void SasCore::set_voice(uint32_t index, uint32_t address, uint32_t size, bool loop) {
    if (index >= kSasVoices) {
        return;
    }
    SasVoice& voice = voices[index];
    voice.address = address;
    voice.size = size / kBlockBytes * kBlockBytes;
    voice.loop = loop;
    voice.pcm = false;
    voice.noise = false;
    voice.loop_start = 0;
    voice.ended = voice.size < kBlockBytes || address == 0;
}

void SasCore::set_voice_pcm(uint32_t index, uint32_t address, uint32_t size, int32_t loop_position) {
    if (index >= kSasVoices) {
        return;
    }
    SasVoice& voice = voices[index];
    voice.address = address;
    voice.size = size;
    // Just the sign of the loop position is used: a looping PCM voice restarts at its first
    // sample.
    voice.loop = loop_position >= 0;
    voice.pcm = true;
    voice.noise = false;
    voice.loop_start = 0;
    voice.ended = size < 2 || address == 0;
}

void SasCore::set_noise(uint32_t index, uint32_t clock) {
    if (index >= kSasVoices) {
        return;
    }
    SasVoice& voice = voices[index];
    voice.noise = true;
    voice.pcm = false;
    // Six bits keep the shift in noise_step at 15 or less and its period at 4 or more.
    voice.noise_clock = clock & 63;
    voice.ended = false;
}

// 0x1000 plays one source sample a frame; the cap of 0x4000 limits the loop in render_voice to
// four advances a frame.
void SasCore::set_pitch(uint32_t index, uint32_t pitch) {
    if (index < kSasVoices) {
        voices[index].pitch = std::min<uint32_t>(pitch, 0x4000);
    }
}

void SasCore::set_volume(uint32_t index, int32_t left, int32_t right, int32_t effect_left, int32_t effect_right) {
    if (index >= kSasVoices) {
        return;
    }
    SasVoice& voice = voices[index];
    voice.left_volume = clamp_volume(left);
    voice.right_volume = clamp_volume(right);
    voice.effect_left = clamp_volume(effect_left);
    voice.effect_right = clamp_volume(effect_right);
}

void SasCore::set_simple_adsr(uint32_t index, uint32_t word1, uint32_t word2) {
    if (index >= kSasVoices) {
        return;
    }
    SasVoice& voice = voices[index];
    voice.adsr1 = word1 & 0xFFFF;
    voice.adsr2 = word2 & 0xFFFF;
    // The two flags choose which envelope runs. Clearing the explicit one puts these words in
    // charge again after earlier calls to set_adsr_rates or its companions.
    voice.simple_envelope = true;
    voice.explicit_envelope = false;
}

// Translates the voice's envelope into rates, curves and a sustain height before the first
// explicit change, so that phases the game leaves out keep behaving as before. A voice already
// converted is left alone, which preserves earlier changes.
void SasCore::make_envelope_explicit(SasVoice& voice) {
    if (voice.explicit_envelope) {
        return;
    }
    voice.explicit_envelope = true;
    if (!voice.simple_envelope) {
        // With no envelope set, the voice jumps to full height, holds it, and drops to zero in one
        // step on release.
        voice.rates = {kMaxHeight, 0, 0, kMaxHeight};
        voice.curves = {5, 1, 1, 1};
        voice.sustain_level = kMaxHeight;
        return;
    }
    const uint32_t w1 = voice.adsr1;
    const uint32_t w2 = voice.adsr2;
    // The two low bits give a factor of 7 to 4 and the upper five a shift: 40 gives (7 << 26) >>
    // 10 = 458752. The floor of 1 keeps slow rates moving; 0x7F alone means standing still.
    const int64_t attack_bits = (w1 >> 8) & 0x7F;
    voice.rates[0] = attack_bits == 0x7F ? 0
                                         : std::max<int64_t>(1, (int64_t{7 - ((w1 >> 8) & 3)} << 26) >> ((w1 >> 10) & 0x1F));
    const uint32_t decay_shift = (w1 >> 4) & 15;
    voice.rates[1] = decay_shift == 0 ? 0x7fffffff : int64_t{0x80000000} >> decay_shift;
    const uint32_t sustain_bits = (w2 >> 6) & 0x7F;
    // Both top bits set select curve 3, and its rate starts from a base four times smaller.
    const int k = (w2 & 0xC000) == 0xC000 ? 24 : 26;
    voice.rates[2] = sustain_bits == 0x7F ? 0
                                          : std::max<int64_t>(1, (int64_t{7 - ((w2 >> 6) & 3)} << k) >> ((w2 >> 8) & 0x1F));
    const uint32_t s = w2 & 0x1F;
    if (s == 31) {
        voice.rates[3] = 0;
    } else if ((w2 & 0x20) != 0) {
        voice.rates[3] = s == 0 ? 0x7fffffff : int64_t{0x80000000} >> s;
    } else {
        voice.rates[3] = s == 29 ? 1 : s == 30 ? 0x40000000 : int64_t{0x10000000} >> s;
    }
    // The sustain bits of the second word are already a curve number from 0 to 3; the other phases
    // choose between two curves or have a fixed one.
    voice.curves = {static_cast<uint8_t>((w1 & 0x8000) != 0 ? 2 : 0), 3, static_cast<uint8_t>((w2 >> 14) & 3),
                    static_cast<uint8_t>((w2 & 0x20) != 0 ? 3 : 1)};
    // Sixteen equal steps: 15 gives exactly 0x40000000 and 7 gives half of it.
    voice.sustain_level = int64_t{(w1 & 15) + 1} * 0x4000000;
}

uint32_t SasCore::set_adsr_rates(uint32_t index, uint32_t flags, const std::array<int32_t, 4>& rates) {
    if (index >= kSasVoices) {
        return kSasInvalidVoice;
    }
    // Every selected rate is checked before the voice is touched, so an error changes nothing, not
    // even the kind of envelope. Bit i of `flags` selects phase i; a bad value in an unselected
    // place is ignored.
    for (size_t i = 0; i < 4; ++i) {
        if ((flags >> i & 1) != 0 && rates[i] < 0) {
            return kSasInvalidRate;
        }
    }
    SasVoice& voice = voices[index];
    make_envelope_explicit(voice);
    for (size_t i = 0; i < 4; ++i) {
        if ((flags >> i & 1) != 0) {
            voice.rates[i] = rates[i];
        }
    }
    return 0;
}

uint32_t SasCore::set_adsr_curves(uint32_t index, uint32_t flags, const std::array<uint32_t, 4>& curves) {
    if (index >= kSasVoices) {
        return kSasInvalidVoice;
    }
    for (size_t i = 0; i < 4; ++i) {
        // The top bit is masked off both here and when storing, so the value checked is the value
        // used.
        if ((flags >> i & 1) != 0 && !allowed_curve(i, curves[i] & 0x7FFFFFFF)) {
            return kSasInvalidCurve;
        }
    }
    SasVoice& voice = voices[index];
    make_envelope_explicit(voice);
    for (size_t i = 0; i < 4; ++i) {
        if ((flags >> i & 1) != 0) {
            voice.curves[i] = static_cast<uint8_t>(curves[i] & 0x7FFFFFFF);
        }
    }
    return 0;
}

uint32_t SasCore::set_sustain_level(uint32_t index, int32_t level) {
    if (index >= kSasVoices) {
        return kSasInvalidVoice;
    }
    SasVoice& voice = voices[index];
    make_envelope_explicit(voice);
    voice.sustain_level = level;
    return 0;
}

uint32_t SasCore::set_grain(uint32_t new_grain) {
    // 96 is accepted and 100 refused; a refused size leaves the running grain in place.
    if (new_grain < 64 || new_grain > kSasMaxGrain || new_grain % 32 != 0) {
        return kSasInvalidGrain;
    }
    grain = new_grain;
    return 0;
}

uint32_t SasCore::set_output_mode(uint32_t mode) {
    if (mode > 1) {
        return kSasInvalidOutputMode;
    }
    output_mode = mode;
    return 0;
}

// Voices outside the mask keep their state. A paused voice is skipped by render and so resumes
// from the same sample and envelope level, while key_on lifts the pause.
void SasCore::set_pause(uint32_t mask, bool paused) {
    for (uint32_t i = 0; i < kSasVoices; ++i) {
        if ((mask >> i & 1) != 0) {
            voices[i].paused = paused;
        }
    }
}

// Rewinds source, decoder and envelope. A voice without enough data for one unit, 2 bytes of PCM
// or one block, is marked ended and does not start; noise needs no data.
void SasCore::key_on(uint32_t index) {
    if (index >= kSasVoices) {
        return;
    }
    SasVoice& voice = voices[index];
    voice.position = 0;
    voice.loop_start = 0;
    voice.phase = 0;
    // An index at the end marks the decoded block as used up, so the first advance decodes afresh
    // and does not replay the previous sound's samples.
    voice.decoded_index = kBlockSamples;
    voice.history1 = voice.history2 = 0;
    voice.previous_sample = voice.current_sample = 0;
    const uint32_t least = voice.pcm ? 2 : kBlockBytes;
    voice.ended = !voice.noise && (voice.address == 0 || voice.size < least);
    voice.noise_timer = 0;
    voice.primed = false;
    voice.paused = false;
    voice.playing = !voice.ended;
    voice.envelope_wait = 0;
    // Explicit settings win over the simple words. With neither, or with envelopes switched off,
    // the voice starts at full level and stays there.
    if (voice.explicit_envelope && !switches.no_envelope) {
        voice.envelope_phase = kAttack;
        voice.height = 0;
        voice.envelope_level = 0;
    } else if (voice.simple_envelope && !switches.no_envelope) {
        voice.envelope_phase = kAttack;
        voice.envelope_level = 0;
    } else {
        voice.envelope_phase = kSustain;
        voice.envelope_level = kMaxLevel;
    }
    if (switches.trace) {
        statistics().key_ons += 1;
    }
}

// A voice with an envelope enters release and still counts as playing until that reaches zero; one
// without stops at once. Clearing the wait makes the release begin on the next frame and not after
// the rest of a long sustain step.
void SasCore::key_off(uint32_t index) {
    if (index >= kSasVoices || !voices[index].playing) {
        return;
    }
    SasVoice& voice = voices[index];
    if ((voice.simple_envelope || voice.explicit_envelope) && !switches.no_envelope) {
        voice.envelope_phase = kRelease;
        voice.envelope_wait = 0;
        return;
    }
    voice.playing = false;
    voice.envelope_phase = kEnvelopeOff;
    voice.envelope_level = 0;
}

uint32_t SasCore::end_flag() const {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < kSasVoices; ++i) {
        if (!voices[i].playing) {
            mask |= 1u << i;
        }
    }
    return mask;
}

uint32_t SasCore::pause_flags() const {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < kSasVoices; ++i) {
        if (voices[i].paused) {
            mask |= 1u << i;
        }
    }
    return mask;
}

int32_t SasCore::envelope_height(uint32_t index) const {
    if (index >= kSasVoices) {
        return 0;
    }
    const SasVoice& voice = voices[index];
    // Both kinds are reported on the scale of heights: a full level of 0x7fff becomes 0x3fff8000.
    return voice.explicit_envelope ? static_cast<int32_t>(static_cast<uint32_t>(voice.height))
                                   : voice.envelope_level << 15;
}

void SasCore::set_reverb_volume(int32_t left, int32_t right) {
    reverb_volume_left = clamp_volume(left);
    reverb_volume_right = clamp_volume(right);
}

void SasCore::set_reverb_switches(bool dry, bool wet) {
    dry_on = dry;
    wet_on = wet;
}

// Decodes the block at the voice's position into 28 samples and moves the position to the block to
// play next. Ends the voice if no whole readable block is left or the flag byte is 7, in which
// case none of that block is heard.
void SasCore::decode_block(const ambrel::GuestMemory& memory, SasVoice& voice) {
    const uint8_t* block = nullptr;
    if (uint64_t{voice.position} + kBlockBytes <= voice.size) {
        block = memory.raw_pointer(voice.address + voice.position, kBlockBytes);
    }
    if (block == nullptr || block[1] == 7) {
        voice.ended = true;
        return;
    }
    const uint8_t header = block[0];
    const uint8_t flags = block[1];
    // The loop start is noted before the end flags are looked at, so a single block can be both
    // start and end of a loop.
    if ((flags & 4) != 0) {
        voice.loop_start = voice.position;
    }
    // A filter number above 4 would run past the tables and becomes 0; shifts of 13 to 15 become
    // 9.
    const size_t filter = header >= 0x50 ? 0 : header >> 4;
    const int shift = (header & 15) >= 13 ? 9 : header & 15;
    const int32_t f0 = kFilter0[filter];
    const int32_t f1 = kFilter1[filter];
    int32_t h1 = voice.history1;
    int32_t h2 = voice.history2;
    for (int i = 0; i < kBlockSamples; ++i) {
        const uint8_t byte = block[2 + i / 2];
        const uint32_t nibble = (i & 1) != 0 ? byte >> 4 : byte & 15;
        // The nibble goes to the top of a 16-bit value so that the shift back extends its sign:
        // 0xF becomes -4096, and with shift 12 that is -1. The low nibble of a byte comes first.
        const int32_t t = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift;
        const int32_t sample = clamp16(t + ((h1 * f0 + h2 * f1) >> 6));
        h2 = h1;
        h1 = sample;
        voice.decoded[static_cast<size_t>(i)] = static_cast<int16_t>(sample);
    }
    // The last two samples feed the prediction of the next block, also across a jump back to the
    // loop start.
    voice.history1 = h1;
    voice.history2 = h2;
    voice.decoded_index = 0;
    if ((flags & 1) != 0) {
        // Without the repeat bit the position goes to the end of the data: these 28 samples still
        // play, and the next call finds no block and ends the voice.
        voice.position = (flags & 2) != 0 ? voice.loop_start : voice.size;
        return;
    }
    const uint64_t old = voice.position;
    voice.position += kBlockBytes;
    // True when no whole block follows this one. In 64 bytes the block at 48 gives 80 > 64 and
    // loops, while the one at 32 gives 64 and goes on.
    if (old + 2 * kBlockBytes > voice.size && voice.loop) {
        voice.position = voice.loop_start;
    }
}

// Moves the voice on by one source sample, keeping the old one for interpolation. At the end of
// the data the new sample is 0 and `ended` is set for render_voice to act on.
void SasCore::advance_source(const ambrel::GuestMemory& memory, SasVoice& voice) {
    voice.previous_sample = voice.current_sample;
    if (voice.pcm) {
        if (uint64_t{voice.position} + 2 > voice.size) {
            if (!voice.loop) {
                voice.ended = true;
                voice.current_sample = 0;
                return;
            }
            // A looping PCM voice goes on seamlessly from its first sample.
            voice.position = 0;
        }
        const uint8_t* bytes = memory.raw_pointer(voice.address + voice.position, 2);
        int16_t sample = 0;
        // An unreadable address gives a silent sample, and the position still advances, so the
        // voice keeps its length.
        if (bytes != nullptr) {
            std::memcpy(&sample, bytes, 2);
        }
        voice.current_sample = sample;
        voice.position += 2;
        return;
    }
    if (voice.decoded_index >= kBlockSamples) {
        decode_block(memory, voice);
        if (voice.ended) {
            voice.current_sample = 0;
            return;
        }
    }
    voice.current_sample = voice.decoded[static_cast<size_t>(voice.decoded_index)];
    voice.decoded_index += 1;
}

// Runs the simple envelope, or hands over to the explicit one. The wait is counted down first, so
// 0 or 1 means a step on this frame and 4 means three frames of rest.
void SasCore::step_envelope(SasVoice& voice) {
    if (voice.envelope_phase == kEnvelopeOff || switches.no_envelope) {
        return;
    }
    if (voice.explicit_envelope) {
        step_explicit_envelope(voice);
        return;
    }
    if (!voice.simple_envelope) {
        return;
    }
    voice.envelope_wait -= 1;
    if (voice.envelope_wait > 0) {
        return;
    }
    const uint32_t w1 = voice.adsr1;
    const uint32_t w2 = voice.adsr2;
    const int32_t level = voice.envelope_level;
    switch (voice.envelope_phase) {
    case kAttack: {
        const AdsrStep rule = spu_adsr_step(static_cast<int32_t>((w1 >> 8) & 0x7F), true, (w1 & 0x8000) != 0, level);
        const int32_t h = level + rule.step;
        voice.envelope_level = std::clamp(h, 0, kMaxLevel);
        voice.envelope_wait = rule.wait;
        // Full level ends the attack, and the zero wait lets decay begin on the next frame.
        if (h >= kMaxLevel) {
            voice.envelope_level = kMaxLevel;
            voice.envelope_phase = kDecay;
            voice.envelope_wait = 0;
        }
        break;
    }
    case kDecay: {
        const AdsrStep rule = spu_adsr_step(static_cast<int32_t>((w1 >> 4) & 15) * 4, false, true, level);
        voice.envelope_level = std::clamp(level + rule.step, 0, kMaxLevel);
        voice.envelope_wait = rule.wait;
        const int32_t n = static_cast<int32_t>(w1 & 15);
        // The target is (n + 1) * 0x800, so 7 stops at 0x4000. For 15 that would be 0x8000, above
        // the highest level, hence the special case.
        const int32_t target = n == 15 ? kMaxLevel : (n + 1) * 0x800;
        if (voice.envelope_level <= target) {
            voice.envelope_level = target;
            voice.envelope_phase = kSustain;
            voice.envelope_wait = 0;
        }
        break;
    }
    // Bit 14 turns the sustain downwards. No level ends this phase, so a voice that has faded to 0
    // here still counts as playing until key off or the end of its data.
    case kSustain: {
        const AdsrStep rule = spu_adsr_step(static_cast<int32_t>((w2 >> 6) & 0x7F), (w2 & 0x4000) == 0,
                                            (w2 & 0x8000) != 0, level);
        voice.envelope_level = std::clamp(level + rule.step, 0, kMaxLevel);
        voice.envelope_wait = rule.wait;
        break;
    }
    case kRelease: {
        const AdsrStep rule = spu_adsr_step(static_cast<int32_t>(w2 & 0x1F) * 4, false, (w2 & 0x20) != 0, level);
        const int32_t h = level + rule.step;
        voice.envelope_level = std::clamp(h, 0, kMaxLevel);
        voice.envelope_wait = rule.wait;
        if (h < 1) {
            voice.envelope_phase = kEnvelopeOff;
            voice.envelope_level = 0;
            voice.playing = false;
        }
        break;
    }
    default:
        break;
    }
}

// Phase minus one indexes the rates and curves; a phase that falls outside the four is left as it
// is.
void SasCore::step_explicit_envelope(SasVoice& voice) {
    const size_t index = static_cast<size_t>(voice.envelope_phase - 1);
    if (index > 3) {
        return;
    }
    const int64_t h = voice.height;
    const int64_t r = voice.rates[index];
    int64_t next = h;
    switch (voice.curves[index]) {
    case 0: next = h + r; break;
    case 1: next = h - r; break;
    // The bent rise slows to a quarter of its rate above three quarters of full height.
    case 2: next = h <= 0x30000000 ? h + r : h + r / 4; break;
    // The last term takes back part of the fall as the height drops. With r = 2^28 the fall is
    // 2^26 at full height and 2^25 at half, close to an exponential decay.
    case 3: next = h - (r + 3) / 4 + (((kMaxHeight - h) * r) >> 32); break;
    // Rises by a share of the remaining distance; the constant 0x4000 keeps it moving near the
    // top, where that share goes to zero.
    case 4: next = h + (((kMaxHeight - h) * r) >> 32) + 0x4000; break;
    case 5: next = r; break;
    default: break;
    }
    switch (voice.envelope_phase) {
    case kAttack:
        // As unsigned numbers negative heights also compare above the maximum, so both kinds of
        // overshoot end the attack at full height.
        if (static_cast<uint64_t>(next) >= static_cast<uint64_t>(kMaxHeight)) {
            next = kMaxHeight;
            voice.envelope_phase = kDecay;
        }
        break;
    case kDecay:
        if (next < voice.sustain_level) {
            voice.envelope_phase = kSustain;
        }
        break;
    case kSustain:
        // An explicit sustain that sinks to zero goes into release, where the voice can end
        // without a key off.
        if (next <= 0) {
            next = 0;
            voice.envelope_phase = kRelease;
        }
        if (static_cast<uint64_t>(next) > static_cast<uint64_t>(kMaxHeight)) {
            next = kMaxHeight;
        }
        break;
    case kRelease:
        if (next <= 0) {
            next = 0;
            voice.envelope_phase = kEnvelopeOff;
            voice.playing = false;
        }
        break;
    default:
        break;
    }
    voice.height = next;
    // Full height shifted by 15 is 32768, one above the highest level, so the clamp is needed even
    // without overshoot.
    voice.envelope_level = static_cast<int32_t>(std::clamp<int64_t>(next >> 15, 0, kMaxLevel));
}

void SasCore::render_voice(const ambrel::GuestMemory& memory, SasVoice& voice, uint64_t frames, bool reverb_active) {
    // Two advances load the first and second source samples as the interpolation pair, so with
    // phase 0 the output starts exactly on the first sample.
    if (!voice.primed && !voice.noise) {
        voice.primed = true;
        advance_source(memory, voice);
        advance_source(memory, voice);
    }
    int32_t* dry = dry_mix.data();
    int32_t* send = reverb_send.data();
    for (uint64_t j = 0; j < frames; ++j) {
        int32_t v;
        if (voice.noise) {
            v = noise_step(voice);
        } else {
            const int32_t previous = voice.previous_sample;
            // Interpolates in 4096ths: between 100 and 300 at phase 0x800 the value is 200.
            v = previous + (((voice.current_sample - previous) * static_cast<int32_t>(voice.phase)) >> 12);
        }
        // The envelope moves before its level is used, so the first frame after key on already has
        // the first attack step.
        step_envelope(voice);
        const int32_t w = (v * voice.envelope_level) >> 15;
        dry[2 * j] += (w * voice.left_volume) >> 12;
        dry[2 * j + 1] += (w * voice.right_volume) >> 12;
        if (reverb_active) {
            // The extra bit of shift halves the send compared with the dry mix at the same volume.
            send[2 * j] += (w * voice.effect_left) >> 13;
            send[2 * j + 1] += (w * voice.effect_right) >> 13;
        }
        if (switches.clamp_each) {
            dry[2 * j] = clamp16(dry[2 * j]);
            dry[2 * j + 1] = clamp16(dry[2 * j + 1]);
        }
        if (!voice.noise) {
            voice.phase += voice.pitch;
            // A pitch of 0x1800 advances one sample, then two, in turn, with the remainder kept in
            // the phase.
            while (voice.phase >= 0x1000) {
                voice.phase -= 0x1000;
                advance_source(memory, voice);
            }
            if (voice.ended) {
                voice.playing = false;
                voice.envelope_phase = kEnvelopeOff;
                voice.envelope_level = 0;
                return;
            }
        }
        // Catches a release that reached zero in this frame; the rest of the grain keeps what
        // other voices put there.
        if (!voice.playing) {
            return;
        }
    }
}

// Needs room for two samples a frame in `out`. Paused voices and those beyond the voice count add
// nothing and do not move.
void SasCore::render(const ambrel::GuestMemory& memory, int16_t* out, uint64_t frames) {
    const size_t samples = static_cast<size_t>(frames * 2);
    dry_mix.assign(samples, 0);
    const bool reverb_active = reverb.type() > 0 && !switches.no_reverb;
    if (reverb_active) {
        reverb_send.assign(samples, 0);
    }
    SasStatistics& stats = statistics();
    if (switches.trace) {
        uint32_t playing = 0;
        for (uint32_t i = 0; i < voice_count; ++i) {
            playing += voices[i].playing ? 1 : 0;
        }
        stats.voices = std::max(stats.voices, playing);
    }
    for (uint32_t i = 0; i < voice_count; ++i) {
        SasVoice& voice = voices[i];
        if (voice.playing && !voice.paused) {
            render_voice(memory, voice, frames, reverb_active);
        }
    }
    // Muting comes after the voices have run, so they advance and feed the reverb as usual, and
    // before the wet part is added, so that part stays audible.
    if (!dry_on) {
        std::fill(dry_mix.begin(), dry_mix.end(), 0);
    }
    if (reverb_active) {
        reverb_output.resize(samples);
        const auto start = switches.trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        // The reverb runs even with the wet switch off, which keeps its echo current for when the
        // switch comes on.
        reverb.process(reverb_send.data(), reverb_output.data(), frames);
        if (switches.trace) {
            stats.reverb_us += static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        }
        if (wet_on) {
            for (size_t k = 0; k < samples; k += 2) {
                dry_mix[k] += (reverb_volume_left * reverb_output[k]) >> 12;
                dry_mix[k + 1] += (reverb_volume_right * reverb_output[k + 1]) >> 12;
            }
        }
    }
    // Voices and reverb are added in 32 bits and clamped once here; the unclamped mix stays
    // available for counting clipped samples below.
    for (size_t k = 0; k < samples; ++k) {
        out[k] = static_cast<int16_t>(clamp16(dry_mix[k]));
    }
    if (!switches.trace) {
        return;
    }
    for (size_t k = 0; k < samples; ++k) {
        const int32_t value = dry_mix[k];
        stats.clipped += value != clamp16(value) ? 1 : 0;
        // The peak is capped at 32768, so that value stands for any sum at or beyond it.
        stats.peak = std::max(stats.peak, std::min(std::abs(value), 32768));
    }
    stats.frames += frames;
    // Frames of the cores add up in one counter; at 44100 or more the figures are printed and
    // start over from zero.
    if (stats.frames >= 44100) {
        std::printf("[sas] frames=%llu peak=%d voices=%u key_ons=%llu clipped=%llu reverb=%d reverb_us=%llu\n",
                    static_cast<unsigned long long>(stats.frames), stats.peak, stats.voices,
                    static_cast<unsigned long long>(stats.key_ons), static_cast<unsigned long long>(stats.clipped),
                    reverb_active ? reverb.type() : 0, static_cast<unsigned long long>(stats.reverb_us));
        std::fflush(stdout);
        stats = SasStatistics{};
    }
}

namespace {

struct CoreEntry {
    std::unique_ptr<SasCore> core;
    uint64_t last_use = 0;
};

struct CoreTable {
    std::map<uint32_t, CoreEntry> cores;
    // Counts lookups and serves as the clock for `last_use`: a larger stamp means a more recent
    // use.
    uint64_t uses = 0;
};

CoreTable& core_table() {
    static CoreTable table;
    return table;
}

}  // namespace

// Finds the core for a handle or creates it in its default state. The reference holds until the
// core is forgotten, which a later call with a new handle can cause, so callers look it up afresh
// for each guest call.
SasCore& sas_core(uint32_t handle) {
    CoreTable& table = core_table();
    table.uses += 1;
    auto found = table.cores.find(handle);
    if (found == table.cores.end()) {
        // Any guest word names a core, so a game passing stray handles would
        // otherwise grow the table without end, each core with its reverb's
        // work area.
        if (table.cores.size() >= kSasCoreLimit) {
            auto oldest = std::min_element(table.cores.begin(), table.cores.end(), [](const auto& a, const auto& b) {
                return a.second.last_use < b.second.last_use;
            });
            log_once("sas-core-limit", "[sas] more than " + std::to_string(kSasCoreLimit) +
                                           " SAS cores named; forgetting the ones unused the longest");
            // Room is made before the new core goes in, so the new one, whose stamp is still 0,
            // cannot be picked as the oldest. A forgotten handle that returns gets a fresh core
            // without its old voices.
            table.cores.erase(oldest);
        }
        found = table.cores.emplace(handle, CoreEntry{std::make_unique<SasCore>(), 0}).first;
    }
    found->second.last_use = table.uses;
    return *found->second.core;
}

size_t sas_core_count() {
    return core_table().cores.size();
}

}  // namespace kelvane::audio
