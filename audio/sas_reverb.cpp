/*
 * Adds an echo to the stereo sends by circulating them through a ring of 16-bit samples. process
 * saturates a frame and passes it to tick, directly or through half_rate_frame, which filters the
 * input down, runs tick on alternate frames and filters the result up again. tick finds its places
 * in the ring through registers that load_registers fills from a preset, and moves the ring
 * position on by one sample. The ring has no memory until set_type allocates it; until then the
 * output is silence.
 */
#include "audio/sas_reverb.h"

#include <algorithm>

#include "config/env.h"

namespace kelvane::audio {

namespace {

// The 16-bit saturation that keeps intermediate values fit for mul15 and for storage in the ring.
int32_t sat(int32_t value) {
    return std::clamp<int32_t>(value, -32768, 32767);
}

int32_t ssub(int32_t a, int32_t b) {
    return sat(a - b);
}

// Multiplies by a fraction in 32768ths; the shift rounds down, so a product of -1 gives -1. Two
// 16-bit factors fit in 32 bits, but -32768 times -32768 gives 32768, one too many for 16 bits, so
// callers saturate what they build from it.
int32_t mul15(int32_t a, int32_t b) {
    return (a * b) >> 15;
}

// The SPU's half-band filters of its half-rate mode, oldest sample first.
constexpr std::array<int32_t, 39> kDownTaps = {
    -1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0, 10246, 16384,
    10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2, 0, -1};
// These are the even-numbered entries of kDownTaps, without the central 16384. They add up to
// 16382 against 32766 for the full set, which is why the results are shifted by 14 here and by 15
// there.
constexpr std::array<int32_t, 20> kUpTaps = {
    -1, 2, -10, 35, -103, 266, -616, 1332, -2960, 10246, 10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1};

// The newest sample of a doubled 64-entry history sits at index + 64, so
// the taps read one contiguous run ending there.
template <size_t N>
int32_t filter(const std::array<int16_t, 128>& history, int32_t newest, const std::array<int32_t, N>& taps) {
    // With 39 taps and the newest sample at 0 the run covers 26 to 64; at 63 it covers 89 to 127,
    // the end of the array. `newest` must therefore stay within 0 to 63. The absolute taps add up
    // to 47526, so even full-scale samples cannot overflow the sum.
    const int32_t first = newest + 64 - static_cast<int32_t>(N) + 1;
    int32_t sum = 0;
    for (size_t i = 0; i < N; ++i) {
        sum += taps[i] * history[static_cast<size_t>(first) + i];
    }
    return sum;
}

}  // namespace

// Addresses in the registers count groups of four samples and volumes are signed 16-bit fractions
// kept as raw bits, so 0x8000 stands for -32768. The sizes are in bytes, two for each sample of
// the ring.
const std::array<ReverbPreset, kReverbTypes>& reverb_presets() {
    static const std::array<ReverbPreset, kReverbTypes> presets = {
        // type 0
        ReverbPreset{16, {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,
                      0x0000, 0x0000, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0000, 0x0000, 0x0001, 0x0001, 0x0001, 0x0001, 0x0000, 0x0000}},
        // type 1
        ReverbPreset{9920, {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                      0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000}},
        // type 2
        ReverbPreset{8000, {0x0033, 0x0025, 0x70F0, 0x4FA8, 0xBCE0, 0x4410, 0xC0F0, 0x9C00, 0x5280, 0x4EC0, 0x03E4, 0x031B, 0x03A4, 0x02AF, 0x0372, 0x0266,
                      0x031C, 0x025D, 0x025C, 0x018E, 0x022F, 0x0135, 0x01D2, 0x00B7, 0x018F, 0x00B5, 0x00B4, 0x0080, 0x004C, 0x0026, 0x8000, 0x8000}},
        // type 3
        ReverbPreset{18496, {0x00B1, 0x007F, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0, 0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
                      0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7, 0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000}},
        // type 4
        ReverbPreset{28640, {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xA680, 0x5680, 0x52C0, 0x0DFB, 0x0B58, 0x0D09, 0x0A3C, 0x0BD9, 0x0973,
                      0x0B59, 0x08DA, 0x08D9, 0x05E9, 0x07EC, 0x04B0, 0x06EF, 0x03D2, 0x05EA, 0x031D, 0x031C, 0x0238, 0x0154, 0x00AA, 0x8000, 0x8000}},
        // type 5
        ReverbPreset{44512, {0x01A5, 0x0139, 0x6000, 0x5000, 0x4C00, 0xB800, 0xBC00, 0xC000, 0x6000, 0x5C00, 0x15BA, 0x11BB, 0x14C2, 0x10BD, 0x11BC, 0x0DC1,
                      0x11C0, 0x0DC3, 0x0DC0, 0x09C1, 0x0BC4, 0x07C1, 0x0A00, 0x06CD, 0x09C2, 0x05C1, 0x05C0, 0x041A, 0x0274, 0x013A, 0x8000, 0x8000}},
        // type 6
        ReverbPreset{63168, {0x033D, 0x0231, 0x7E00, 0x5000, 0xB400, 0xB000, 0x4C00, 0xB000, 0x6000, 0x5400, 0x1ED6, 0x1A31, 0x1D14, 0x183B, 0x1BC2, 0x16B2,
                      0x1A32, 0x15EF, 0x15EE, 0x1055, 0x1334, 0x0F2D, 0x11F6, 0x0C5D, 0x1056, 0x0AE1, 0x0AE0, 0x07A2, 0x0464, 0x0232, 0x8000, 0x8000}},
        // type 7
        ReverbPreset{98368, {0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x8100, 0x0000, 0x0000, 0x1FFF, 0x0FFF, 0x1005, 0x0005, 0x0000, 0x0000,
                      0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002, 0x0004, 0x0002, 0x8000, 0x8000}},
        // type 8
        ReverbPreset{98368, {0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1FFF, 0x0FFF, 0x1005, 0x0005, 0x0000, 0x0000,
                      0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002, 0x0004, 0x0002, 0x8000, 0x8000}},
        // type 9
        ReverbPreset{15360, {0x0017, 0x0013, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0x8500, 0x5F80, 0x54C0, 0x0371, 0x02AF, 0x02E5, 0x01DF, 0x02B0, 0x01D7,
                      0x0358, 0x026A, 0x01D6, 0x011E, 0x012D, 0x00B1, 0x011F, 0x0059, 0x01A0, 0x00E3, 0x0058, 0x0040, 0x0028, 0x0014, 0x8000, 0x8000}},
    };
    return presets;
}

bool reverb_spu_rate() {
    static const bool on = env_set("SAS_REVERB_SPU_RATE");
    return on;
}

SasReverb::SasReverb() : half_rate(reverb_spu_rate()) {}

// Leaves `half_rate` alone, so a mode set directly on the object survives a new type or a core's
// init.
void SasReverb::reset() {
    type_ = 0;
    delay_ = 0;
    feedback_ = 0;
    registers.fill(0);
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<int16_t>().swap(work);
    position_ = 0;
    input_left.fill(0);
    input_right.fill(0);
    output_left.fill(0);
    output_right.fill(0);
    input_position = 0;
    output_position = 0;
    odd_frame = false;
}

void SasReverb::set_type(int32_t type) {
    // The unsigned comparison catches negative types as well as those that are too large.
    if (static_cast<uint32_t>(type) >= static_cast<uint32_t>(kReverbTypes)) {
        type = 0;
    }
    // The check for an empty ring matters after reset: type_ is then already 0, and without it
    // choosing type 0 would return before allocating anything.
    if (type == type_ && !work.empty()) {
        return;
    }
    // reset clears the delay and feedback too, so they are carried across it. The game may thus
    // set them before or after the type.
    const int32_t delay = delay_;
    const int32_t feedback = feedback_;
    reset();
    type_ = type;
    delay_ = delay;
    feedback_ = feedback;
    work.assign(reverb_presets()[static_cast<size_t>(type)].work_bytes / 2, 0);
    load_registers();
}

// The values are kept for the types that do not use them and take effect once type 7 or 8 is
// chosen.
void SasReverb::set_param(int32_t delay, int32_t feedback) {
    delay_ = std::clamp(delay, 0, 127);
    feedback_ = std::clamp(feedback, 0, 127);
    load_registers();
}

// Starts from the preset each time, so adjustments made for an earlier delay or feedback do not
// pile up.
void SasReverb::load_registers() {
    const ReverbPreset& preset = reverb_presets()[static_cast<size_t>(type_)];
    for (size_t i = 0; i < kReverbRegisters; ++i) {
        registers[i] = static_cast<int16_t>(preset.registers[i]);
    }
    if (type_ == 7 || type_ == 8) {
        // Maps 0 to 127 onto 1 to 4090: a delay of 64 gives 64 * 4090 / 127 = 2061, and 0 becomes
        // 1. What tick writes at mLSAME comes back at dLSAME 4 * d steps later. Full feedback,
        // 127, gives a wall volume of -32512.
        int32_t d = delay_ * 4090 / 127;
        if (d < 2) {
            d = 1;
        }
        const auto minus = [d](uint16_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value - d)); };
        registers[mLCOMB1] = registers[dLSAME] = minus(preset.registers[mLSAME]);
        registers[mRCOMB1] = registers[dRSAME] = minus(preset.registers[mRSAME]);
        registers[vWALL] = static_cast<int16_t>(-256 * feedback_);
    }
}

// Turns an offset from the moving position into an index of the ring. The remainder keeps the sign
// of its left side in C++, so in a ring of 8 samples position 0 with offset -1 first gives -1 and
// then 7. The ring must not be empty, which tick makes sure of.
size_t SasReverb::at(int64_t offset) const {
    const int64_t n = static_cast<int64_t>(work.size());
    int64_t index = (static_cast<int64_t>(position_) + offset) % n;
    if (index < 0) {
        index += n;
    }
    return static_cast<size_t>(index);
}

// reg() gives the address as unsigned, so values of 0x8000 and up stay positive although the array
// holds signed numbers.
int32_t SasReverb::read(size_t reg_index) const {
    return work[at(4 * int64_t{reg(reg_index)})];
}

// One sample before a register's address lies what the previous step wrote there, since the
// position has moved on by one. That is the old output of the reflection filters.
int32_t SasReverb::read_before(size_t reg_index) const {
    return work[at(4 * int64_t{reg(reg_index)} - 1)];
}

// Reads what was written at `m` 4 * reg(d) steps ago, the delayed sample of an all-pass stage.
int32_t SasReverb::read_apart(size_t m, size_t d) const {
    return work[at(4 * int64_t{reg(m)} - 4 * int64_t{reg(d)})];
}

void SasReverb::write(size_t reg_index, int32_t value) {
    work[at(4 * int64_t{reg(reg_index)})] = static_cast<int16_t>(value);
}

void SasReverb::tick(int32_t left, int32_t right, int32_t& out_left, int32_t& out_right) {
    if (work.empty()) {
        out_left = out_right = 0;
        return;
    }
    // A volume of -32768 turns the input upside down at full strength: 1000 becomes -1000.
    const int32_t lin = sat(mul15(left, volume(vLIN)));
    const int32_t rin = sat(mul15(right, volume(vRIN)));

    // The reflections are read before the writes below, so this step works on the ring as earlier
    // steps left it, even where two registers share an address.
    const int32_t l_same = read(dLSAME);
    const int32_t r_same = read(dRSAME);
    const int32_t l_same_before = read_before(mLSAME);
    const int32_t r_same_before = read_before(mRSAME);
    const int32_t r_diff = read(dRDIFF);
    const int32_t l_diff = read(dLDIFF);
    const int32_t iir = volume(vIIR);
    const int32_t wall = volume(vWALL);
    // A one-pole low-pass: the stored value moves from its predecessor towards input plus
    // reflection by the fraction vIIR. From 1000 towards 3000 with 0x4000 it becomes 2000.
    write(mLSAME, sat(l_same_before + mul15(iir, ssub(sat(lin + mul15(l_same, wall)), l_same_before))));
    write(mRSAME, sat(r_same_before + mul15(iir, ssub(sat(rin + mul15(r_same, wall)), r_same_before))));

    const int32_t l_diff_before = read_before(mLDIFF);
    const int32_t r_diff_before = read_before(mRDIFF);
    const int32_t l_comb1 = read(mLCOMB1);
    const int32_t r_comb1 = read(mRCOMB1);
    // The cross reflections: the left side takes the right's delayed sample and the right the
    // left's. The first comb taps are read ahead of these writes and the other three after them,
    // an order that shows when addresses coincide.
    write(mLDIFF, sat(l_diff_before + mul15(iir, ssub(sat(lin + mul15(r_diff, wall)), l_diff_before))));
    write(mRDIFF, sat(r_diff_before + mul15(iir, ssub(sat(rin + mul15(l_diff, wall)), r_diff_before))));

    int32_t l_out = sat(mul15(volume(vCOMB1), l_comb1) + mul15(volume(vCOMB2), read(mLCOMB2)) +
                        mul15(volume(vCOMB3), read(mLCOMB3)) + mul15(volume(vCOMB4), read(mLCOMB4)));
    int32_t r_out = sat(mul15(volume(vCOMB1), r_comb1) + mul15(volume(vCOMB2), read(mRCOMB2)) +
                        mul15(volume(vCOMB3), read(mRCOMB3)) + mul15(volume(vCOMB4), read(mRCOMB4)));

    const int32_t l_apf1 = read_apart(mLAPF1, dAPF1);
    const int32_t r_apf1 = read_apart(mRAPF1, dAPF1);
    const int32_t l_apf2 = read_apart(mLAPF2, dAPF2);
    const int32_t r_apf2 = read_apart(mRAPF2, dAPF2);

    const int32_t apf1 = volume(vAPF1);
    // An all-pass stage stores the input minus a share of the delayed sample, then outputs the
    // delayed sample plus the same share of what it stored. With input 1000, delayed 400 and a
    // volume of 0x4000 it stores 800 and outputs 800.
    const int32_t l_a = sat(l_out - mul15(apf1, l_apf1));
    l_out = sat(l_apf1 + mul15(apf1, l_a));
    write(mLAPF1, l_a);
    const int32_t r_a = sat(r_out - mul15(apf1, r_apf1));
    r_out = sat(r_apf1 + mul15(apf1, r_a));
    write(mRAPF1, r_a);

    const int32_t apf2 = volume(vAPF2);
    const int32_t l_b = sat(l_out - mul15(apf2, l_apf2));
    out_left = sat(l_apf2 + mul15(apf2, l_b));
    write(mLAPF2, l_b);
    const int32_t r_b = sat(r_out - mul15(apf2, r_apf2));
    out_right = sat(r_apf2 + mul15(apf2, r_b));
    write(mRAPF2, r_b);

    position_ += 1;
    if (position_ >= work.size()) {
        position_ = 0;
    }
}

// Takes both input frames of a pair into the history but runs the reverb on the first; the second
// reuses an earlier result. After reset the first frame is one that runs it.
void SasReverb::half_rate_frame(int32_t left, int32_t right, int32_t& out_left, int32_t& out_right) {
    input_position = (input_position + 1) & 63;
    const size_t in = static_cast<size_t>(input_position);
    // Each sample is stored twice, 64 apart, so that filter can read an unbroken run wherever the
    // newest one sits.
    input_left[in] = input_left[in + 64] = static_cast<int16_t>(left);
    input_right[in] = input_right[in + 64] = static_cast<int16_t>(right);
    if (odd_frame) {
        odd_frame = false;
        // The index is nine results before the newest in the upper copy. The 20 up taps centre
        // halfway between the ninth and tenth results back, so this one is next in time after the
        // interpolated frame.
        const size_t repeated = static_cast<size_t>((output_position + 55) & 127);
        out_left = output_left[repeated];
        out_right = output_right[repeated];
        return;
    }
    odd_frame = true;
    // Brings the filter sum back to 16 bits with saturation at both ends: a sum just below
    // -0x3fff8000 already gives -32768.
    const auto down = [](int32_t sum) {
        return sum < -0x3fff8000 ? -32768 : std::min(sum >> 15, 32767);
    };
    int32_t y_left = 0;
    int32_t y_right = 0;
    tick(down(filter(input_left, input_position, kDownTaps)), down(filter(input_right, input_position, kDownTaps)),
         y_left, y_right);
    output_position = (output_position + 1) & 63;
    const size_t out = static_cast<size_t>(output_position);
    output_left[out] = output_left[out + 64] = static_cast<int16_t>(y_left);
    output_right[out] = output_right[out + 64] = static_cast<int16_t>(y_right);
    out_left = sat(filter(output_left, output_position, kUpTaps) >> 14);
    out_right = sat(filter(output_right, output_position, kUpTaps) >> 14);
}

void SasReverb::process(const int32_t* send, int32_t* output, uint64_t frames) {
    for (uint64_t i = 0; i < frames; ++i) {
        // Sends are sums over several voices and can exceed 16 bits; tick's products rely on
        // inputs that do not.
        const int32_t left = sat(send[2 * i]);
        const int32_t right = sat(send[2 * i + 1]);
        if (half_rate) {
            half_rate_frame(left, right, output[2 * i], output[2 * i + 1]);
        } else {
            tick(left, right, output[2 * i], output[2 * i + 1]);
        }
    }
}

}  // namespace kelvane::audio
