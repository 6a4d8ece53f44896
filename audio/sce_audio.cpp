/*
 * Handles guest calls that reserve audio channels and queue PCM blocks on them, and paces the
 * calling thread as if each block took its real time to play. The handlers unpack registers and
 * work on one shared channel table; the output handlers all meet in output_block, which looks up
 * the channel, has mix_block pass the samples to the sink, then finishes the call or delays the
 * thread. The Output2 calls carry no channel number: they use the channel whose index is kept in
 * src, so a reservation must come first. Pacing rests on each channel's due time, measured on the
 * kernel clock.
 */
#include "audio/sce_audio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/sink.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane::audio {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr const char* kModule = "sceAudio";

// Takes the index unsigned, so a negative guest value becomes a huge one and also gives null. A
// channel need not be reserved to be found.
AudioChannel* channel_at(uint32_t index) {
    return index < kAudioChannels ? &audio_channels().channels[index] : nullptr;
}

int32_t lowest_free_channel() {
    const auto& channels = audio_channels().channels;
    for (uint32_t i = 0; i < kAudioChannels; ++i) {
        if (!channels[i].reserved) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Replaces the whole record, so the cursor and due time of an earlier user do not carry over into
// the new reservation.
void reserve(AudioChannel& channel, uint32_t sample_count, uint32_t format) {
    channel = AudioChannel{true, sample_count, format, 0, 0};
}

// Copies the two bytes instead of casting the pointer, because a guest buffer may lie at an
// address unfit for an int16_t read. The index counts samples, not frames.
int16_t sample_at(const uint8_t* bytes, uint64_t index) {
    int16_t value;
    std::memcpy(&value, bytes + index * 2, 2);
    return value;
}

// Volume is a fraction with 15 bits after the point, capped at kUnityVolume: 0x4000 turns a sample
// of 1000 into 500. Used here only to measure the peak; the sink gets the raw volumes.
int32_t scaled(uint32_t volume, int16_t sample) {
    return (static_cast<int32_t>(std::min(volume, kUnityVolume)) * sample) >> 15;
}

void sceAudioChReserve(Runtime&, AllegrexContext& ctx) {
    const int32_t requested = static_cast<int32_t>(ctx.gpr[kA0]);
    int32_t index = requested;
    // A negative request means any free channel. Otherwise the range test must come before the
    // reserved test, which indexes the table with the same number.
    if (requested < 0) {
        index = lowest_free_channel();
    } else if (requested >= static_cast<int32_t>(kAudioChannels) || audio_channels().channels[requested].reserved) {
        index = -1;
    }
    if (index < 0) {
        kernel().finish(ctx, kAudioChannelError);
        return;
    }
    reserve(audio_channels().channels[index], ctx.gpr[kA1], ctx.gpr[kA2]);
    kernel().finish(ctx, static_cast<uint32_t>(index));
}

void sceAudioChRelease(Runtime&, AllegrexContext& ctx) {
    const uint32_t index = ctx.gpr[kA0];
    if (AudioChannel* channel = channel_at(index)) {
        channel->reserved = false;
        // The SRC functions would otherwise go on writing a channel that the
        // next reservation hands to someone else, two users on one cursor.
        if (audio_channels().src == static_cast<int32_t>(index)) {
            audio_channels().src = -1;
        }
    }
    kernel().finish(ctx, 0);
}

void sceAudioSetChannelDataLen(Runtime&, AllegrexContext& ctx) {
    if (AudioChannel* channel = channel_at(ctx.gpr[kA0])) {
        // Takes effect at the next output call; blocks already queued keep the time they were
        // given.
        channel->sample_count = ctx.gpr[kA1];
    }
    kernel().finish(ctx, 0);
}

void sceAudioChangeChannelConfig(Runtime&, AllegrexContext& ctx) {
    if (AudioChannel* channel = channel_at(ctx.gpr[kA0])) {
        channel->format = ctx.gpr[kA1];
    }
    kernel().finish(ctx, 0);
}

// Volumes travel with each output call.
void returns_zero(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, 0);
}

void sceAudioGetChannelRestLength(Runtime&, AllegrexContext& ctx) {
    const AudioChannel* channel = channel_at(ctx.gpr[kA0]);
    kernel().finish(ctx, channel != nullptr ? rest_frames(*channel, kernel().clock_us) : kAudioChannelError);
}

void sceAudioOutputPannedBlocking(Runtime& runtime, AllegrexContext& ctx) {
    output_block(runtime.memory, ctx, ctx.gpr[kA0], ctx.gpr[kA1], ctx.gpr[kA2], ctx.gpr[kA3]);
}

void sceAudioOutputBlocking(Runtime& runtime, AllegrexContext& ctx) {
    output_block(runtime.memory, ctx, ctx.gpr[kA0], ctx.gpr[kA1], ctx.gpr[kA1], ctx.gpr[kA2]);
}

void sceAudioOutput2Reserve(Runtime&, AllegrexContext& ctx) {
    AudioChannels& table = audio_channels();
    // Reserving again while src is set reuses that channel and resets it, so at most one channel
    // is held through src. Format 0 has no mono bit, so these blocks are read as stereo.
    const int32_t index = table.src >= 0 ? table.src : lowest_free_channel();
    if (index < 0) {
        kernel().finish(ctx, kAudioChannelError);
        return;
    }
    reserve(table.channels[index], ctx.gpr[kA0], 0);
    table.src = index;
    kernel().finish(ctx, 0);
}

void sceAudioOutput2ChangeLength(Runtime&, AllegrexContext& ctx) {
    AudioChannels& table = audio_channels();
    if (table.src < 0) {
        kernel().finish(ctx, kAudioChannelError);
        return;
    }
    log_once("audio-output2-length", "[audio] sceAudioOutput2ChangeLength (UNVERIFIED: no game traced yet)");
    table.channels[table.src].sample_count = ctx.gpr[kA0];
    kernel().finish(ctx, 0);
}

void sceAudioOutput2Release(Runtime&, AllegrexContext& ctx) {
    AudioChannels& table = audio_channels();
    if (table.src >= 0) {
        table.channels[table.src].reserved = false;
        table.src = -1;
    }
    kernel().finish(ctx, 0);
}

void sceAudioOutput2OutputBlocking(Runtime& runtime, AllegrexContext& ctx) {
    const int32_t src = audio_channels().src;
    if (src < 0) {
        kernel().finish(ctx, kAudioChannelError);
        return;
    }
    output_block(runtime.memory, ctx, static_cast<uint32_t>(src), ctx.gpr[kA0], ctx.gpr[kA0], ctx.gpr[kA1]);
}

// Copies the block into the scratch as stereo and mixes it. Only the last
// ring's length of a longer block can be heard (the sink keeps no more), so
// the scratch never grows past one ring whatever count the game set.
void mix_block(AudioChannel& channel, const uint8_t* bytes, uint64_t frames, bool mono, uint32_t left_volume,
               uint32_t right_volume) {
    const uint64_t per_frame = mono ? 1 : 2;
    // The peak covers the whole block after volume, including frames that are later skipped, and
    // is reported before the early return can drop the block.
    int32_t peak = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        const int16_t left = sample_at(bytes, i * per_frame);
        const int16_t right = mono ? left : sample_at(bytes, i * 2 + 1);
        peak = std::max({peak, std::abs(scaled(left_volume, left)), std::abs(scaled(right_volume, right))});
    }
    load_trace::note_audio_peak(peak);
    if (fast_loading::note_audio(peak)) {
        return;
    }
    const uint64_t kept = std::min(frames, kRingFrames);
    // For a block 100 frames longer than the ring, the first 100 are skipped and the copy starts
    // at frame 100.
    const uint64_t skipped = frames - kept;
    std::vector<int16_t>& scratch = audio_channels().scratch;
    scratch.resize(static_cast<size_t>(kept * 2));
    for (uint64_t i = 0; i < kept; ++i) {
        const uint64_t frame = skipped + i;
        const int16_t left = sample_at(bytes, frame * per_frame);
        scratch[2 * i] = left;
        scratch[2 * i + 1] = mono ? left : sample_at(bytes, frame * 2 + 1);
    }
    // Moves the cursor past the unheard frames, so the kept tail lands where it would have been
    // had the whole block been mixed.
    channel.cursor += skipped;
    AudioSink::instance().mix(channel.cursor, scratch.data(), kept, left_volume, right_volume);
}

}  // namespace

AudioChannels& audio_channels() {
    static AudioChannels table;
    return table;
}

// Converts the microseconds left until due into frames, rounding down: at 44100 Hz, 10000 us gives
// 441. The early return also keeps the unsigned subtraction from wrapping.
uint32_t rest_frames(const AudioChannel& channel, uint64_t now) {
    if (channel.due <= now) {
        return 0;
    }
    return static_cast<uint32_t>((channel.due - now) * kSampleRate / 1000000);
}

void output_block(ambrel::GuestMemory& memory, AllegrexContext& context, uint32_t index, uint32_t left_volume,
                  uint32_t right_volume, uint32_t buffer) {
    AudioChannel* channel = channel_at(index);
    if (channel == nullptr) {
        kernel().finish(context, kAudioChannelError);
        return;
    }
    const uint32_t frames = channel->sample_count;
    // A null buffer or a zero count mixes nothing, but the timing below still runs, so a null
    // buffer takes up the time of a full block.
    if (buffer != 0 && frames != 0) {
        const bool mono = (channel->format & kMonoFormat) != 0;
        // The range is checked before anything is sized from the count.
        const uint64_t bytes = uint64_t{frames} * (mono ? 2 : 4);
        if (const uint8_t* block = memory.raw_pointer(buffer, bytes)) {
            mix_block(*channel, block, frames, mono, left_volume, right_volume);
        } else {
            log_once("audio-buffer", "[audio] output buffer is not a single mapped range; dropping it");
        }
    }
    Kernel& k = kernel();
    const uint64_t now = k.clock_us;
    // The 64-bit product cannot overflow for any 32-bit frame count.
    const uint64_t block_time = uint64_t{frames} * 1000000 / kSampleRate;
    // The channel has run dry, so the block starts now and the caller returns at once. Adding to
    // the old due time instead would let a late caller queue several blocks without waiting.
    if (channel->due < now) {
        channel->due = now + block_time;
        k.finish(context, frames);
        return;
    }
    // The caller waits for the earlier block to end, not its own, so one block can stay queued
    // ahead. With 20000 us blocks, a call at 100000 sets due to 120000 and returns; one at 105000
    // moves due to 140000 and waits 15000.
    const uint64_t queued_until = channel->due;
    channel->due += block_time;
    if (queued_until > now) {
        k.delay_current(context, queued_until - now, frames);
    } else {
        k.finish(context, frames);
    }
}

void register_sce_audio(HleRegistrar& registrar) {
    registrar.add(kModule, "sceAudioChReserve", sceAudioChReserve);
    registrar.add(kModule, "sceAudioChRelease", sceAudioChRelease);
    registrar.add(kModule, "sceAudioSetChannelDataLen", sceAudioSetChannelDataLen);
    registrar.add(kModule, "sceAudioChangeChannelConfig", sceAudioChangeChannelConfig);
    registrar.add(kModule, "sceAudioChangeChannelVolume", returns_zero);
    registrar.add(kModule, "sceAudioGetChannelRestLength", sceAudioGetChannelRestLength);
    registrar.add(kModule, "sceAudioOutputPannedBlocking", sceAudioOutputPannedBlocking);
    // Shares the blocking handler, so this call too can delay its thread.
    registrar.try_add(kModule, "sceAudioOutputPanned", sceAudioOutputPannedBlocking);
    registrar.add(kModule, "sceAudioOutputBlocking", sceAudioOutputBlocking);
    registrar.add(kModule, "sceAudioOutput2Reserve", sceAudioOutput2Reserve);
    registrar.add(kModule, "sceAudioOutput2ChangeLength", sceAudioOutput2ChangeLength);
    registrar.add(kModule, "sceAudioOutput2Release", sceAudioOutput2Release);
    registrar.add(kModule, "sceAudioOutput2OutputBlocking", sceAudioOutput2OutputBlocking);
}

}  // namespace kelvane::audio
