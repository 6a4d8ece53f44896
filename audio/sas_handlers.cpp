/*
 * Guest calls arrive here as register contents: a handler finds its core through the first
 * argument register, reads the others as signed or unsigned values, calls the core or its reverb,
 * and ends by handing a result to the kernel. Where the core method returns nothing the guest gets
 * 0, even if the core ignored the voice number; otherwise it gets the core's own value or error
 * code. The two rendering calls meet in sas_core_mix, which renders into a host buffer before it
 * touches guest memory. That buffer and the values remembered for tracing are shared by the cores.
 */
#include "audio/sas_handlers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/env.h"
#include "audio/sas_synth.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "platform/line_writer.h"

namespace kelvane::audio {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;
using ambrel::hex32;

// The seventh argument register, beyond the ones the kernel's handlers name.
constexpr uint32_t kT2 = 10;
constexpr const char* kModule = "sceSasCore";
constexpr uint32_t kSasUnity = 0x1000;

// One instance serves every core. The `last_` members exist so that a trace line appears on a
// change and not on each call; they are not kept per core, so two cores using the same voice
// number share an entry.
struct SasHandlerState {
    std::vector<int16_t> scratch;
    std::map<std::string, std::pair<int32_t, int32_t>> last_trace;
    std::array<std::pair<int32_t, int32_t>, kSasVoices> last_sends{};
    uint32_t last_end_flags = 0;
};

SasHandlerState& state() {
    static SasHandlerState s;
    return s;
}

// The variable is read on the first call and the answer kept, so setting it while the program runs
// changes nothing.
bool trace_sas() {
    static const bool on = env_set("TRACE_SAS");
    return on;
}

SasCore& core_of(const AllegrexContext& ctx) {
    return sas_core(ctx.gpr[kA0]);
}

void finish(AllegrexContext& ctx, uint32_t value) {
    kernel().finish(ctx, value);
}

// Prints a setting when its pair differs from the one last seen under the same name, or when the
// name is new. The pair is stored even with tracing off, and after the comparison, because
// `last[name]` would otherwise create the entry that the lookup has to find missing.
void sas_trace(const std::string& name, int32_t a, int32_t b) {
    auto& last = state().last_trace;
    const auto found = last.find(name);
    if (trace_sas() && (found == last.end() || found->second != std::make_pair(a, b))) {
        platform::print_line(std::cerr, "[sas] ", name, ' ', a, ' ', b);
    }
    last[name] = {a, b};
}

void sceSasInit(Runtime&, AllegrexContext& ctx) {
    core_of(ctx).init(ctx.gpr[kA1], ctx.gpr[kA2], ctx.gpr[kA3]);
    finish(ctx, 0);
}

// Arguments are voice, address, size in bytes and a loop flag, of which any non-zero value counts
// as true.
void sceSasSetVoice(Runtime&, AllegrexContext& ctx) {
    if (trace_sas()) {
        platform::print_line(std::cerr, "[sas] voice ", signed_arg(ctx, kA1), " vag=", hex32(ctx.gpr[kA2]),
                             " size=", signed_arg(ctx, kA3), " loop=", signed_arg(ctx, kT0));
    }
    core_of(ctx).set_voice(ctx.gpr[kA1], ctx.gpr[kA2], ctx.gpr[kA3], ctx.gpr[kT0] != 0);
    finish(ctx, 0);
}

// The fifth argument stays signed because its sign carries the choice: a negative loop position
// plays once, 0 or more loops.
void sceSasSetVoicePCM(Runtime&, AllegrexContext& ctx) {
    core_of(ctx).set_voice_pcm(ctx.gpr[kA1], ctx.gpr[kA2], ctx.gpr[kA3], signed_arg(ctx, kT0));
    finish(ctx, 0);
}

void sceSasSetNoise(Runtime&, AllegrexContext& ctx) {
    // This line follows the synthesiser's own trace switch and goes to standard output, unlike the
    // other traces here, which follow trace_sas() and go to standard error.
    if (sas_switches().trace) {
        platform::print_line(std::cout, "[sas] noise voice ", signed_arg(ctx, kA1), " clock ", signed_arg(ctx, kA2));
    }
    core_of(ctx).set_noise(ctx.gpr[kA1], ctx.gpr[kA2]);
    finish(ctx, 0);
}

void sceSasSetPitch(Runtime&, AllegrexContext& ctx) {
    core_of(ctx).set_pitch(ctx.gpr[kA1], ctx.gpr[kA2]);
    finish(ctx, 0);
}

void sceSasSetVolume(Runtime&, AllegrexContext& ctx) {
    const uint32_t voice = ctx.gpr[kA1];
    const std::pair<int32_t, int32_t> sends{signed_arg(ctx, kT0), signed_arg(ctx, kT1)};
    // The core checks the voice number for itself, but `last_sends` is indexed here first, so the
    // array needs its own bound. An out-of-range voice skips the trace and still reaches
    // set_volume, which ignores it.
    if (voice < kSasVoices) {
        auto& last = state().last_sends[voice];
        if (trace_sas() && last != sends) {
            platform::print_line(std::cerr, "[sas] voice ", voice, " effect sends ", sends.first, ' ', sends.second);
        }
        last = sends;
    }
    core_of(ctx).set_volume(voice, signed_arg(ctx, kA2), signed_arg(ctx, kA3), sends.first, sends.second);
    finish(ctx, 0);
}

void sceSasSetSimpleADSR(Runtime&, AllegrexContext& ctx) {
    core_of(ctx).set_simple_adsr(ctx.gpr[kA1], ctx.gpr[kA2], ctx.gpr[kA3]);
    finish(ctx, 0);
}

void sceSasSetKeyOn(Runtime&, AllegrexContext& ctx) {
    if (trace_sas()) {
        platform::print_line(std::cerr, "[sas] key on ", signed_arg(ctx, kA1));
    }
    core_of(ctx).key_on(ctx.gpr[kA1]);
    finish(ctx, 0);
}

void sceSasSetKeyOff(Runtime&, AllegrexContext& ctx) {
    if (trace_sas()) {
        platform::print_line(std::cerr, "[sas] key off ", signed_arg(ctx, kA1));
    }
    core_of(ctx).key_off(ctx.gpr[kA1]);
    finish(ctx, 0);
}

void sceSasSetPause(Runtime&, AllegrexContext& ctx) {
    core_of(ctx).set_pause(ctx.gpr[kA1], ctx.gpr[kA2] != 0);
    finish(ctx, 0);
}

// The third argument is a mask of the phases to change; the four rates follow in phase order and
// spill over into kT2. A refused rate or voice comes back to the guest as the core's error code.
void sceSasSetADSR(Runtime&, AllegrexContext& ctx) {
    const std::array<int32_t, 4> rates{signed_arg(ctx, kA3), signed_arg(ctx, kT0), signed_arg(ctx, kT1), signed_arg(ctx, kT2)};
    finish(ctx, core_of(ctx).set_adsr_rates(ctx.gpr[kA1], ctx.gpr[kA2], rates));
}

void sceSasSetADSRmode(Runtime&, AllegrexContext& ctx) {
    const std::array<uint32_t, 4> curves{ctx.gpr[kA3], ctx.gpr[kT0], ctx.gpr[kT1], ctx.gpr[kT2]};
    finish(ctx, core_of(ctx).set_adsr_curves(ctx.gpr[kA1], ctx.gpr[kA2], curves));
}

void sceSasSetSL(Runtime&, AllegrexContext& ctx) {
    finish(ctx, core_of(ctx).set_sustain_level(ctx.gpr[kA1], signed_arg(ctx, kA2)));
}

void sceSasGetAllEnvelopeHeights(Runtime& runtime, AllegrexContext& ctx) {
    const SasCore& core = core_of(ctx);
    const uint32_t address = ctx.gpr[kA1];
    // The whole array of 32-bit heights must lie in guest memory before the first store, so a
    // partly mapped range gets no heights at all. The call answers 0 in that case too.
    if (runtime.memory.contains(address, kSasVoices * 4)) {
        for (uint32_t i = 0; i < kSasVoices; ++i) {
            runtime.memory.store32(address + 4 * i, static_cast<uint32_t>(core.envelope_height(i)));
        }
    }
    finish(ctx, 0);
}

void sceSasGetGrain(Runtime&, AllegrexContext& ctx) {
    finish(ctx, core_of(ctx).grain);
}

void sceSasSetGrain(Runtime&, AllegrexContext& ctx) {
    finish(ctx, core_of(ctx).set_grain(ctx.gpr[kA1]));
}

void sceSasSetOutputmode(Runtime&, AllegrexContext& ctx) {
    finish(ctx, core_of(ctx).set_output_mode(ctx.gpr[kA1]));
}

void sceSasGetPauseFlag(Runtime&, AllegrexContext& ctx) {
    finish(ctx, core_of(ctx).pause_flags());
}

void sceSasGetEnvelopeHeight(Runtime&, AllegrexContext& ctx) {
    finish(ctx, static_cast<uint32_t>(core_of(ctx).envelope_height(ctx.gpr[kA1])));
}

void sceSasRevType(Runtime&, AllegrexContext& ctx) {
    sas_trace("RevType", signed_arg(ctx, kA1), 0);
    core_of(ctx).reverb.set_type(signed_arg(ctx, kA1));
    finish(ctx, 0);
}

void sceSasRevParam(Runtime&, AllegrexContext& ctx) {
    sas_trace("RevParam", signed_arg(ctx, kA1), signed_arg(ctx, kA2));
    core_of(ctx).reverb.set_param(signed_arg(ctx, kA1), signed_arg(ctx, kA2));
    finish(ctx, 0);
}

void sceSasRevEVOL(Runtime&, AllegrexContext& ctx) {
    sas_trace("RevEVOL", signed_arg(ctx, kA1), signed_arg(ctx, kA2));
    core_of(ctx).set_reverb_volume(signed_arg(ctx, kA1), signed_arg(ctx, kA2));
    finish(ctx, 0);
}

void sceSasRevVON(Runtime&, AllegrexContext& ctx) {
    sas_trace("RevVON", signed_arg(ctx, kA1), signed_arg(ctx, kA2));
    core_of(ctx).set_reverb_switches(ctx.gpr[kA1] != 0, ctx.gpr[kA2] != 0);
    finish(ctx, 0);
}

void sceSasGetOutputmode(Runtime&, AllegrexContext& ctx) {
    finish(ctx, core_of(ctx).output_mode);
}

// A set bit marks a voice that is not playing. The mask is remembered on each call so that a game
// polling it in a loop prints a line just when it changes.
void sceSasGetEndFlag(Runtime&, AllegrexContext& ctx) {
    const uint32_t mask = core_of(ctx).end_flag();
    if (trace_sas() && mask != state().last_end_flags) {
        platform::print_line(std::cerr, "[sas] end flags ", hex32(mask));
    }
    state().last_end_flags = mask;
    finish(ctx, mask);
}

// Overwrites the buffer with the grain. The zero volumes are placeholders that sas_core_mix does
// not read when mixing is off, and the result is 0 even when the grain was dropped.
void sceSasCore(Runtime& runtime, AllegrexContext& ctx) {
    sas_core_mix(runtime.memory, core_of(ctx), ctx.gpr[kA1], false, 0, 0);
    finish(ctx, 0);
}

void sceSasCoreWithMix(Runtime& runtime, AllegrexContext& ctx) {
    sas_core_mix(runtime.memory, core_of(ctx), ctx.gpr[kA1], true, ctx.gpr[kA2], ctx.gpr[kA3]);
    finish(ctx, 0);
}

}  // namespace

void sas_core_mix(ambrel::GuestMemory& memory, SasCore& core, uint32_t address, bool mixing, uint32_t left_volume,
                  uint32_t right_volume) {
    const uint32_t frames = core.grain;
    // Two samples a frame, left first. The buffer keeps its capacity between calls, and render
    // writes each of the samples, so nothing of an earlier grain shows through.
    std::vector<int16_t>& scratch = state().scratch;
    scratch.resize(size_t{frames} * 2);
    // Rendering comes before the address check so that voices, envelopes and reverb move on by one
    // grain even if the output has nowhere to go. Swapping the two would stall the sound on a bad
    // address.
    core.render(memory, scratch.data(), frames);
    // Four bytes a frame: two channels of 16 bits. The copy and the mix below both need the range
    // as one contiguous piece of host memory.
    uint8_t* target = memory.raw_pointer(address, uint64_t{frames} * 4);
    if (target == nullptr) {
        log_once("sas-output", "[sas] output buffer is not a single mapped range; dropping the grain");
        return;
    }
    if (!mixing) {
        std::memcpy(target, scratch.data(), size_t{frames} * 4);
        return;
    }
    // Volumes above unity count as unity, which also keeps the product below at 4096 * 32768 at
    // most, well inside 32 bits.
    const int32_t volumes[2] = {static_cast<int32_t>(std::min(left_volume, kSasUnity)),
                                static_cast<int32_t>(std::min(right_volume, kSasUnity))};
    for (size_t k = 0; k < size_t{frames} * 2; ++k) {
        // Samples go through memcpy because the guest address need not be aligned for an int16_t.
        int16_t present;
        std::memcpy(&present, target + k * 2, 2);
        // `k & 1` picks the left volume for even samples and the right for odd ones. With 1000 in
        // the buffer, a rendered -2000 and a volume of 0x800, the product shifted by 12 is -1000
        // and the sum 0. The clamp afterwards stops a loud sum from wrapping to the opposite sign.
        const int32_t sum = present + ((volumes[k & 1] * scratch[k]) >> 12);
        const int16_t value = static_cast<int16_t>(std::clamp<int32_t>(sum, -32768, 32767));
        std::memcpy(target + k * 2, &value, 2);
    }
}

// Binds the handlers to the names the game imports. Those names start with two underscores, which
// C++ reserves for the implementation, so the functions above go without them; the strings here
// must keep them to match.
void register_sas_core(HleRegistrar& registrar) {
    registrar.add(kModule, "__sceSasInit", sceSasInit);
    registrar.add(kModule, "__sceSasSetVoice", sceSasSetVoice);
    registrar.try_add(kModule, "__sceSasSetVoicePCM", sceSasSetVoicePCM);
    registrar.try_add(kModule, "__sceSasSetNoise", sceSasSetNoise);
    registrar.add(kModule, "__sceSasSetPitch", sceSasSetPitch);
    registrar.add(kModule, "__sceSasSetVolume", sceSasSetVolume);
    registrar.add(kModule, "__sceSasSetSimpleADSR", sceSasSetSimpleADSR);
    registrar.add(kModule, "__sceSasSetKeyOn", sceSasSetKeyOn);
    registrar.add(kModule, "__sceSasSetKeyOff", sceSasSetKeyOff);
    registrar.try_add(kModule, "__sceSasSetPause", sceSasSetPause);
    registrar.try_add(kModule, "__sceSasSetADSR", sceSasSetADSR);
    registrar.try_add(kModule, "__sceSasSetADSRmode", sceSasSetADSRmode);
    registrar.try_add(kModule, "__sceSasSetSL", sceSasSetSL);
    registrar.try_add(kModule, "__sceSasGetAllEnvelopeHeights", sceSasGetAllEnvelopeHeights);
    registrar.try_add(kModule, "__sceSasGetGrain", sceSasGetGrain);
    registrar.try_add(kModule, "__sceSasSetGrain", sceSasSetGrain);
    registrar.try_add(kModule, "__sceSasSetOutputmode", sceSasSetOutputmode);
    registrar.try_add(kModule, "__sceSasGetPauseFlag", sceSasGetPauseFlag);
    registrar.try_add(kModule, "__sceSasGetEnvelopeHeight", sceSasGetEnvelopeHeight);
    registrar.add(kModule, "__sceSasRevType", sceSasRevType);
    registrar.add(kModule, "__sceSasRevParam", sceSasRevParam);
    registrar.add(kModule, "__sceSasRevEVOL", sceSasRevEVOL);
    registrar.add(kModule, "__sceSasRevVON", sceSasRevVON);
    registrar.add(kModule, "__sceSasGetOutputmode", sceSasGetOutputmode);
    registrar.add(kModule, "__sceSasGetEndFlag", sceSasGetEndFlag);
    registrar.add(kModule, "__sceSasCore", sceSasCore);
    registrar.try_add(kModule, "__sceSasCoreWithMix", sceSasCoreWithMix);
}

}  // namespace kelvane::audio
