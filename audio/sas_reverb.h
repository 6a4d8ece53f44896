// The reverb of a SAS core: the PlayStation SPU reverb over a work area of
// 16-bit samples addressed relative to a moving position, with 32 registers
// of addresses and volumes, same-side and cross reflections, four comb taps
// and two all-pass stages. Ten presets carry the SPU's register sets; types
// 7 and 8 also take a delay and a feedback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane::audio {

inline constexpr int32_t kReverbTypes = 10;
inline constexpr size_t kReverbRegisters = 32;

// Register indices, by the SPU's names.
enum ReverbRegister : size_t {
    dAPF1 = 0, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF,
    mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2,
    vLIN, vRIN,
};

struct ReverbPreset {
    uint32_t work_bytes;
    std::array<uint16_t, kReverbRegisters> registers;
};

// The ten presets, by type.
const std::array<ReverbPreset, kReverbTypes>& reverb_presets();

// Whether VESK_SAS_REVERB_SPU_RATE is set (read once): the reverb then steps
// at half rate between the SPU's resampling filters.
bool reverb_spu_rate();

class SasReverb {
public:
    SasReverb();

    // Type 0 with an empty work area, as a new core has it.
    void reset();
    // A type outside 0 to 9 selects 0; selecting the running type again
    // keeps its echo.
    void set_type(int32_t type);
    // Both clamped to 0..127; reloads the registers, keeps the work area.
    void set_param(int32_t delay, int32_t feedback);
    // One step of the reverb formula for one stereo input within 16 bits.
    void tick(int32_t left, int32_t right, int32_t& out_left, int32_t& out_right);
    // Interleaved stereo sends in, interleaved stereo results out.
    void process(const int32_t* send, int32_t* output, uint64_t frames);

    int32_t type() const { return type_; }
    int32_t delay() const { return delay_; }
    int32_t feedback() const { return feedback_; }
    uint16_t reg(size_t index) const { return static_cast<uint16_t>(registers[index]); }
    const std::vector<int16_t>& work_area() const { return work; }
    uint32_t position() const { return position_; }

    // Chosen by reverb_spu_rate() for a new reverb; tests and benchmarks set
    // it directly.
    bool half_rate = false;

private:
    void load_registers();
    size_t at(int64_t offset) const;
    int32_t read(size_t reg_index) const;
    int32_t read_before(size_t reg_index) const;
    int32_t read_apart(size_t m, size_t d) const;
    void write(size_t reg_index, int32_t value);
    int32_t volume(size_t reg_index) const { return registers[reg_index]; }
    void half_rate_frame(int32_t left, int32_t right, int32_t& out_left, int32_t& out_right);

    int32_t type_ = 0;
    int32_t delay_ = 0;
    int32_t feedback_ = 0;
    std::array<int16_t, kReverbRegisters> registers{};
    std::vector<int16_t> work;
    uint32_t position_ = 0;
    std::array<int16_t, 128> input_left{}, input_right{}, output_left{}, output_right{};
    int32_t input_position = 0;
    int32_t output_position = 0;
    bool odd_frame = false;
};

}  // namespace kelvane::audio
