// The sceAtrac3plus handlers on hand-made RIFF files in guest memory. No
// ATRAC encoder exists here, so the contexts decode through a stand-in
// decoder whose samples say which frame and which place in it they came from.
#include "movie/atrac.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/module_registrations.h"
#include "tests/kernel/handler_test_support.h"

namespace {

using namespace kernel_test;
using kelvane::audio::AtracCodec;

constexpr uint32_t kFile = 0x09000000;
constexpr uint32_t kPcm = 0x09400000;
constexpr uint32_t kOut = 0x09500000;
constexpr uint32_t kUnmapped = 0x0C000000;

constexpr uint32_t kBlockAlign = 0x100;
constexpr uint32_t kSpf = 2048;  // ATRAC3plus

struct OpenCall {
    AtracCodec codec = AtracCodec::atrac3;
    uint32_t channels = 0;
    uint32_t block_align = 0;
    std::vector<uint8_t> extradata;
};

// What the stand-in saw: its opens and the first byte of every frame decoded.
struct FakeLog {
    std::vector<OpenCall> opens;
    std::vector<int> frames;
    int resets = 0;
};

FakeLog& fake_log() {
    static FakeLog log;
    return log;
}

// Left sample: the frame's first byte; right sample: the place in the frame.
class FakeDecoder final : public kelvane::audio::AtracFrameDecoder {
public:
    bool open(AtracCodec c, uint32_t channels, uint32_t block_align,
              std::span<const uint8_t> extradata) override {
        fake_log().opens.push_back({c, channels, block_align, {extradata.begin(), extradata.end()}});
        opened = (channels == 1 || channels == 2) && block_align > 0;
        codec_ = c;
        return opened;
    }
    bool is_open() const override { return opened; }
    AtracCodec codec() const override { return codec_; }
    uint64_t decode(std::span<const uint8_t> packet, int16_t* out) override {
        fake_log().frames.push_back(packet[0]);
        // A frame whose first byte is 0xEE is one the codec refuses.
        if (packet[0] == 0xEE) return 0;
        const uint32_t n = kelvane::audio::max_frame_samples(codec_);
        for (uint32_t i = 0; i < n; ++i) {
            out[2 * i] = static_cast<int16_t>(packet[0] * 100 + (packet.size() > 1 ? packet[1] : 0));
            out[2 * i + 1] = static_cast<int16_t>(i);
        }
        return n;
    }
    void reset() override { fake_log().resets += 1; }

private:
    bool opened = false;
    AtracCodec codec_ = AtracCodec::atrac3;
};

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

void chunk(std::vector<uint8_t>& file, const char* id, std::vector<uint8_t> body) {
    const size_t at = file.size();
    file.resize(at + 8);
    std::memcpy(file.data() + at, id, 4);
    put32(file, at + 4, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    if (body.size() & 1) file.push_back(0);
}

struct Riff {
    uint32_t tag = 0xFFFE;
    uint32_t channels = 2;
    uint32_t block_align = kBlockAlign;
    uint32_t frames = 8;
    std::optional<std::pair<uint32_t, uint32_t>> fact;  // total, offset
    std::optional<std::pair<uint32_t, uint32_t>> loop;  // start, end
    bool data_before_fmt = false;
    uint8_t odd_chunk = 0;  // size of an odd-sized unknown chunk before fmt
};

// A RIFF/WAVE file whose frame i starts with byte i (frames marked 0xEE
// where the test asks for a broken one).
std::vector<uint8_t> riff(const Riff& r, std::vector<int> broken = {}) {
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    std::vector<uint8_t> fmt(32, 0);
    put16(fmt, 0, r.tag);
    put16(fmt, 2, r.channels);
    put16(fmt, 12, r.block_align);
    for (int i = 18; i < 32; ++i) fmt[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> data(r.frames * r.block_align, 0);
    for (uint32_t i = 0; i < r.frames; ++i) data[i * r.block_align] = static_cast<uint8_t>(i);
    for (int i : broken) data[i * r.block_align] = 0xEE;
    if (r.odd_chunk) chunk(file, "JUNK", std::vector<uint8_t>(r.odd_chunk, 0x11));
    if (r.data_before_fmt) chunk(file, "data", data);
    chunk(file, "fmt ", fmt);
    if (r.fact) {
        std::vector<uint8_t> fact(8, 0);
        put32(fact, 0, r.fact->first);
        put32(fact, 4, r.fact->second);
        chunk(file, "fact", fact);
    }
    if (r.loop) {
        std::vector<uint8_t> smpl(60, 0);
        put32(smpl, 28, 1);
        put32(smpl, 44, r.loop->first);
        put32(smpl, 48, r.loop->second);
        chunk(file, "smpl", smpl);
    }
    if (!r.data_before_fmt) chunk(file, "data", data);
    put32(file, 4, static_cast<uint32_t>(file.size() - 8));
    return file;
}

class Atrac : public HandlerTest {
protected:
    void SetUp() override {
        fake_log() = {};
        kelvane::audio::set_atrac_decoder_factory([] { return std::make_unique<FakeDecoder>(); });
        HandlerTest::SetUp();
    }
    void TearDown() override {
        HandlerTest::TearDown();
        kelvane::audio::set_atrac_decoder_factory({});
    }
    void register_groups(kelvane::HleRegistrar& groups) override { kelvane::register_atrac(groups); }

    uint32_t atrac(const std::string& function, std::vector<uint32_t> args) {
        return call_in("sceAtrac3plus", nid_of("sceAtrac3plus", function), function, std::move(args), 1);
    }

    uint32_t load(const std::vector<uint8_t>& file, uint32_t size = 0) {
        r().memory.copy_in(kFile, file);
        return atrac("sceAtracSetDataAndGetID", {kFile, size ? size : static_cast<uint32_t>(file.size())});
    }

    struct Decoded {
        uint32_t result;
        uint32_t samples;
        uint32_t end;
        uint32_t remain;
    };

    Decoded decode(uint32_t id) {
        const uint32_t result = atrac("sceAtracDecodeData", {id, kPcm, kOut, kOut + 4, kOut + 8});
        return {result, word_at(kOut), word_at(kOut + 4), word_at(kOut + 8)};
    }

    uint32_t word_at(uint32_t address) { return r().memory.load32(address); }
    int16_t pcm(uint32_t pair, int side) {
        return static_cast<int16_t>(r().memory.load16(kPcm + 4 * pair + 2 * side));
    }
};

TEST_F(Atrac, HeadersThatAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint32_t size;
        uint32_t result;
    };
    std::vector<uint8_t> not_riff = riff({});
    not_riff[0] = 'X';
    Riff three_channels;
    three_channels.channels = 3;
    Riff zero_align;
    zero_align.block_align = 0;
    zero_align.frames = 0;
    Riff pcm;
    pcm.tag = 1;
    Riff data_first;
    data_first.data_before_fmt = true;
    Riff no_samples;
    no_samples.frames = 0;
    const std::vector<uint8_t> good = riff({});
    const Case cases[] = {
        {"eleven bytes", good, 11, 0x80630011},
        {"not RIFF", not_riff, 0, 0x80630006},
        {"a format other than ATRAC", riff(pcm), 0, 0x80630004},
        {"three channels", riff(three_channels), 0, 0x80630008},
        {"block align 0", riff(zero_align), 0, 0x80630008},
        {"fmt after data", riff(data_first), 0, 0x80630006},
        {"no samples", riff(no_samples), 0, 0x80630006},
        {"a chunk past the bytes read", good, 40, 0x80630011},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.file, c.size), c.result) << c.what;
    }
    // Read size past the buffer.
    r().memory.copy_in(kFile, good);
    EXPECT_EQ(atrac("sceAtracSetHalfwayBufferAndGetID", {kFile, 0x200, 0x100}), 0x80630011u);
    // A buffer outside guest memory is refused, not a stop of the run.
    EXPECT_EQ(atrac("sceAtracSetDataAndGetID", {kUnmapped, 0x400}), 0x80630006u);
    // So is a streamed read whose size runs far past guest memory: its bytes
    // cannot be there, and copying them would mean gigabytes.
    EXPECT_EQ(atrac("sceAtracSetHalfwayBufferAndGetID", {kFile, 0xFFFFFF00, 0xFFFFFF00}), 0x80630006u);
    // None of them took a slot.
    EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), 0u);
}

TEST_F(Atrac, PlaysFromTheSkipToTheEnd) {
    Riff r;
    r.odd_chunk = 3;  // odd sizes are padded to an even length
    const uint32_t id = load(riff(r));
    ASSERT_EQ(id, 0u);
    ASSERT_EQ(fake_log().opens.size(), 1u);
    EXPECT_EQ(fake_log().opens[0].codec, AtracCodec::atrac3plus);
    EXPECT_EQ(fake_log().opens[0].block_align, kBlockAlign);
    EXPECT_TRUE(fake_log().opens[0].extradata.empty());

    // 8 frames of 2048 samples, less the 368 skipped: 16016 samples.
    EXPECT_EQ(atrac("sceAtracGetSoundSample", {id, kOut, kOut + 4, kOut + 8}), 0u);
    EXPECT_EQ(word_at(kOut), 16015u);
    EXPECT_EQ(word_at(kOut + 4), 0xFFFFFFFFu);
    EXPECT_EQ(atrac("sceAtracGetNextSample", {id, kOut}), 0u);
    EXPECT_EQ(word_at(kOut), kSpf - 368);

    Decoded d = decode(id);
    EXPECT_EQ(d.result, 0u);
    EXPECT_EQ(d.samples, kSpf - 368);
    EXPECT_EQ(d.end, 0u);
    EXPECT_EQ(d.remain, 0xFFFFFFFFu);  // the whole file is in the buffer
    EXPECT_EQ(pcm(0, 0), 0);
    EXPECT_EQ(pcm(0, 1), 368);

    for (int frame = 1; frame < 8; ++frame) {
        d = decode(id);
        ASSERT_EQ(d.result, 0u);
        EXPECT_EQ(d.samples, kSpf);
        EXPECT_EQ(pcm(0, 0), frame * 100);
        EXPECT_EQ(d.end, frame == 7 ? 1u : 0u);
    }
    EXPECT_EQ(decode(id).result, 0x80630024u);
    EXPECT_EQ(word_at(kOut), 0u);
    EXPECT_EQ(word_at(kOut + 4), 1u);
    EXPECT_EQ(atrac("sceAtracGetNextDecodePosition", {id, kOut}), 0x80630024u);
    // Frames were decoded in order: no reset, no priming.
    EXPECT_EQ(fake_log().frames, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(fake_log().resets, 0);
}

TEST_F(Atrac, FactAndLoopPoints) {
    Riff r;
    r.fact = {{10000, 100}};
    r.loop = {{2100, 5099}};
    const uint32_t id = load(riff(r));
    ASSERT_EQ(id, 0u);
    EXPECT_EQ(atrac("sceAtracGetSoundSample", {id, kOut, kOut + 4, kOut + 8}), 0u);
    EXPECT_EQ(word_at(kOut), 9999u);      // the fact total is smaller
    EXPECT_EQ(word_at(kOut + 4), 2000u);  // loop points less the fact offset
    EXPECT_EQ(word_at(kOut + 8), 4999u);
    // The first decode starts at data sample 468 of frame 0.
    const Decoded first = decode(id);
    EXPECT_EQ(first.samples, kSpf - 468);
    EXPECT_EQ(pcm(0, 1), 468);

    // Loop for ever: decodes stop at the loop end and jump back.
    EXPECT_EQ(atrac("sceAtracSetLoopNum", {id, 0xFFFFFFFF}), 0u);
    EXPECT_EQ(atrac("sceAtracGetLoopStatus", {id, kOut, kOut + 4}), 0u);
    EXPECT_EQ(word_at(kOut), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(kOut + 4), 1u);
    uint32_t position = first.samples;
    int jumps = 0;
    for (int i = 0; i < 12; ++i) {
        const Decoded d = decode(id);
        ASSERT_EQ(d.result, 0u);
        ASSERT_EQ(atrac("sceAtracGetNextDecodePosition", {id, kOut}), 0u);
        const uint32_t next = word_at(kOut);
        if (next != position + d.samples) {
            EXPECT_EQ(position + d.samples, 5000u) << "a decode ends at the loop end";
            EXPECT_EQ(next, 2000u);
            ++jumps;
        }
        position = next;
    }
    EXPECT_GE(jumps, 3);

    // A loop that starts before the fact offset is no loop.
    Riff early;
    early.fact = {{10000, 100}};
    early.loop = {{50, 5000}};
    const uint32_t other = load(riff(early));
    EXPECT_EQ(other, 1u);
    EXPECT_EQ(atrac("sceAtracSetLoopNum", {other, 2}), 0x80630021u);
}

TEST_F(Atrac, APositiveLoopCountRunsOutThenPlaysToTheEnd) {
    Riff r;
    r.frames = 4;
    r.fact = {{0xFFFFFF, 0}};
    r.loop = {{2048 - 368, 4095 - 368}};  // data frame 1
    const uint32_t id = load(riff(r));
    ASSERT_EQ(atrac("sceAtracSetLoopNum", {id, 1}), 0u);
    std::vector<int> frames;
    for (Decoded d = decode(id); d.result == 0; d = decode(id)) frames.push_back(pcm(0, 0) / 100);
    // Frame 1 twice (one loop), then on to the end.
    EXPECT_EQ(frames, (std::vector<int>{0, 1, 1, 2, 3}));
    EXPECT_EQ(atrac("sceAtracGetLoopStatus", {id, kOut, kOut + 4}), 0u);
    EXPECT_EQ(word_at(kOut), 0u);
}

TEST_F(Atrac, ASeekResetsAndPrimesTheDecoder) {
    const uint32_t id = load(riff({}));
    decode(id);
    ASSERT_EQ(atrac("sceAtracResetPlayPosition", {id, 5 * kSpf, 0, 0}), 0u);
    fake_log().frames.clear();
    const Decoded d = decode(id);
    EXPECT_EQ(d.result, 0u);
    // Sample 10240 lies in frame 5 after the skip; frames 3 and 4 prime it.
    EXPECT_EQ(fake_log().resets, 1);
    EXPECT_EQ(fake_log().frames, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(pcm(0, 1), 368);
    EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 0xFFFFFFFF, 0, 0}), 0x80630015u);
    EXPECT_EQ(atrac("sceAtracResetPlayPosition", {id, 16016, 0, 0}), 0x80630015u);
}

TEST_F(Atrac, StreamingThroughARing) {
    Riff layout;
    layout.frames = 16;
    std::vector<uint8_t> file = riff(layout, {});
    const uint32_t data_offset = static_cast<uint32_t>(file.size() - 16 * kBlockAlign);
    // The game's buffer holds the header and four frames; it read all of it.
    const uint32_t buffer_size = data_offset + 4 * kBlockAlign;
    r().memory.copy_in(kFile, std::span<const uint8_t>(file.data(), buffer_size));
    const uint32_t id = atrac("sceAtracSetHalfwayBufferAndGetID", {kFile, buffer_size, buffer_size});
    ASSERT_EQ(id, 0u);

    EXPECT_EQ(atrac("sceAtracGetRemainFrame", {id, kOut}), 0u);
    EXPECT_EQ(word_at(kOut), 4u);
    // The ring is full: no room to write.
    EXPECT_EQ(atrac("sceAtracGetStreamDataInfo", {id, kOut, kOut + 4, kOut + 8}), 0u);
    EXPECT_EQ(word_at(kOut + 4), 0u);
    EXPECT_EQ(atrac("sceAtracAddStreamData", {id, 1}), 0x80630001u);

    // Two decodes consume two frames, which makes room for two more.
    decode(id);
    decode(id);
    EXPECT_EQ(atrac("sceAtracGetStreamDataInfo", {id, kOut, kOut + 4, kOut + 8}), 0u);
    const uint32_t write = word_at(kOut);
    const uint32_t room = word_at(kOut + 4);
    EXPECT_EQ(write, kFile + data_offset);  // the ring wraps to its start
    EXPECT_EQ(room, 2 * kBlockAlign);
    EXPECT_EQ(word_at(kOut + 8), data_offset + 4 * kBlockAlign);
    // The game copies frames 4 and 5 there and adds them.
    r().memory.copy_in(write, std::span<const uint8_t>(file.data() + data_offset + 4 * kBlockAlign, room));
    EXPECT_EQ(atrac("sceAtracAddStreamData", {id, room + 1}), 0x80630001u);
    EXPECT_EQ(atrac("sceAtracAddStreamData", {id, room}), 0u);
    // Overwriting the ring does not change what was stored.
    r().memory.copy_in(write, std::vector<uint8_t>(room, 0x77));
    std::vector<int> frames;
    for (int i = 0; i < 4; ++i) {
        decode(id);
        frames.push_back(pcm(0, 0) / 100);
    }
    EXPECT_EQ(frames, (std::vector<int>{2, 3, 4, 5}));
    // Frame 6 was never added: it plays silent and the run goes on.
    testing::internal::CaptureStderr();
    const Decoded silent = decode(id);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(silent.result, 0u);
    EXPECT_EQ(pcm(0, 0), 0);
    EXPECT_EQ(pcm(5, 1), 0);
    EXPECT_NE(err.find("decoded past the data the game had added"), std::string::npos) << err;
}

TEST_F(Atrac, ResetInformationOfAStreamedFile) {
    Riff layout;
    layout.frames = 16;
    const std::vector<uint8_t> file = riff(layout);
    const uint32_t data_offset = static_cast<uint32_t>(file.size() - 16 * kBlockAlign);
    const uint32_t buffer_size = data_offset + 4 * kBlockAlign;
    r().memory.copy_in(kFile, std::span<const uint8_t>(file.data(), buffer_size));
    const uint32_t id = atrac("sceAtracSetHalfwayBufferAndGetID", {kFile, buffer_size, buffer_size});
    ASSERT_EQ(id, 0u);
    EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0, 0}), 0x80630001u);
    EXPECT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 0, kUnmapped}), 0x80630001u);
    // Sample 6 x 2048 lies in data frame 6, which takes ring slot 6 % 4 = 2.
    ASSERT_EQ(atrac("sceAtracGetBufferInfoForResetting", {id, 6 * kSpf, kOut}), 0u);
    const uint32_t fo = data_offset + 6 * kBlockAlign;
    EXPECT_EQ(word_at(kOut), kFile + data_offset + 2 * kBlockAlign);
    EXPECT_EQ(word_at(kOut + 4), 2 * kBlockAlign);  // to the end of the ring
    EXPECT_EQ(word_at(kOut + 8), kBlockAlign);
    EXPECT_EQ(word_at(kOut + 12), fo);
    EXPECT_EQ(word_at(kOut + 16), kFile);
    // The game writes frames 6 and 7 there and resets the play position.
    r().memory.copy_in(word_at(kOut), std::span<const uint8_t>(file.data() + fo, 2 * kBlockAlign));
    ASSERT_EQ(atrac("sceAtracResetPlayPosition", {id, 6 * kSpf, 2 * kBlockAlign, 0}), 0u);
    decode(id);
    EXPECT_EQ(pcm(0, 0), 600);
}

TEST_F(Atrac, SlotsAndIds) {
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), i);
    EXPECT_EQ(atrac("sceAtracGetAtracID", {0x1000}), 0x80630003u);
    EXPECT_EQ(load(riff({})), 0x80630003u);
    // A slot without a file answers "no context" to the data functions.
    EXPECT_EQ(atrac("sceAtracGetRemainFrame", {2, kOut}), 0x80630010u);
    EXPECT_EQ(atrac("sceAtracGetRemainFrame", {6, kOut}), 0x80630005u);
    // sceAtracSetData loads into a slot taken by sceAtracGetAtracID.
    const std::vector<uint8_t> file = riff({});
    r().memory.copy_in(kFile, file);
    EXPECT_EQ(atrac("sceAtracSetData", {2, kFile, static_cast<uint32_t>(file.size())}), 0u);
    EXPECT_EQ(atrac("sceAtracGetRemainFrame", {2, kOut}), 0u);
    EXPECT_EQ(atrac("sceAtracReleaseAtracID", {2}), 0u);
    EXPECT_EQ(atrac("sceAtracReleaseAtracID", {2}), 0x80630010u);
    EXPECT_EQ(load(file), 2u);
    EXPECT_EQ(atrac("sceAtracGetSecondBufferInfo", {2, kOut, kOut + 4}), 0x80630022u);
    EXPECT_EQ(word_at(kOut), 0u);
}

TEST_F(Atrac, OutputsOutsideGuestMemoryAreNotAStop) {
    const uint32_t id = load(riff({}));
    EXPECT_EQ(atrac("sceAtracDecodeData", {id, kUnmapped, kUnmapped, 0, kUnmapped}), 0u);
    EXPECT_EQ(atrac("sceAtracGetSoundSample", {id, kUnmapped, 0, kUnmapped}), 0u);
    EXPECT_EQ(atrac("sceAtracGetBitrate", {id, 0}), 0x80630001u);
    EXPECT_EQ(atrac("sceAtracGetBitrate", {id, kOut}), 0u);
    EXPECT_EQ(word_at(kOut), kelvane::audio::atrac_bitrate(AtracCodec::atrac3plus, kBlockAlign));
}

TEST(AtracBitrate, FormulasWithoutOverflow) {
    struct Case {
        AtracCodec codec;
        uint32_t block_align;
        uint32_t kbps;
    } cases[] = {
        {AtracCodec::atrac3plus, 0x230, 96},
        {AtracCodec::atrac3plus, 0x118, 48},
        {AtracCodec::atrac3, 0x180, 132},
        {AtracCodec::atrac3, 0xC0, 66},
        // 65535 x 352800 does not fit in 32 bits.
        {AtracCodec::atrac3plus, 0xFFFF, 11296},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvane::audio::atrac_bitrate(c.codec, c.block_align), c.kbps) << c.block_align;
    }
}

TEST_F(Atrac, LowLevelDecoding) {
    ASSERT_EQ(atrac("sceAtracGetAtracID", {0x1001}), 0u);
    EXPECT_EQ(atrac("sceAtracLowLevelDecode", {0, kFile, kOut, kPcm, kOut + 4}), 0x80630008u);
    // Source channels 2, output channels 1, 0xC0 bytes a frame.
    r().memory.store32(kOut + 0x100, 2);
    r().memory.store32(kOut + 0x104, 1);
    r().memory.store32(kOut + 0x108, 0xC0);
    EXPECT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, kUnmapped}), 0x80630008u);
    ASSERT_EQ(atrac("sceAtracLowLevelInitDecoder", {0, kOut + 0x100}), 0u);
    const OpenCall& open = fake_log().opens.back();
    EXPECT_EQ(open.codec, AtracCodec::atrac3);
    EXPECT_EQ(open.block_align, 0xC0u);
    // 1, 1024, then joint stereo (two channels, frames under 193 bytes).
    EXPECT_EQ(open.extradata, (std::vector<uint8_t>{1, 0, 0, 4, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0}));

    std::vector<uint8_t> frame(0xC0, 0);
    frame[0] = 3;
    frame[1] = 1;
    r().memory.copy_in(kFile, frame);
    ASSERT_EQ(atrac("sceAtracLowLevelDecode", {0, kFile, kOut, kPcm, kOut + 4}), 0u);
    EXPECT_EQ(word_at(kOut), 0xC0u);
    EXPECT_EQ(word_at(kOut + 4), 1024u * 2);  // one channel of 1024 samples
    // One output channel: (left + right) / 2, left = 301, right = the place.
    EXPECT_EQ(static_cast<int16_t>(r().memory.load16(kPcm)), 150);
    EXPECT_EQ(static_cast<int16_t>(r().memory.load16(kPcm + 2 * 99)), 200);
    // A source outside guest memory decodes nothing.
    ASSERT_EQ(atrac("sceAtracLowLevelDecode", {0, kUnmapped, kOut, kPcm, kOut + 4}), 0u);
    EXPECT_EQ(word_at(kOut + 4), 0u);
}

}  // namespace
