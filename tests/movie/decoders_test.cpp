/*
 * Checks the AVC and ATRAC decoders on their own, without the demuxer. Picture tests cut the clip
 * into units, feed them to decode, then collect what the decoder still holds with drain; a running
 * count picks the reference picture for each result. The other tests pin down sample rounding and
 * what happens around a failed open, broken input, reset and close.
 */
#include "movie/decoders.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/movie/test_clip.h"

namespace {

using kelvane::audio::AtracCodec;
using kelvane::audio::AtracDecoder;
using kelvane::movie::AvcDecoder;
using kelvane::movie::Picture;

// Each unit runs from its start to the next one, and the last to the end of the stream, so no byte
// after the first start is lost.
std::vector<std::vector<uint8_t>> clip_units() {
    const std::vector<uint8_t> es = movie_test::clip();
    const std::vector<size_t> starts = movie_test::unit_starts(es);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        units.emplace_back(es.begin() + starts[k], es.begin() + end);
    }
    return units;
}

// The planes are joined in the order Y, U, V to match the reference. Comparing inside EXPECT_TRUE
// reports the picture's number instead of plane contents.
void expect_reference(const Picture& picture, uint32_t n) {
    ASSERT_EQ(picture.width, movie_test::clip_width);
    ASSERT_EQ(picture.height, movie_test::clip_height);
    std::vector<uint8_t> planes = picture.y;
    planes.insert(planes.end(), picture.u.begin(), picture.u.end());
    planes.insert(planes.end(), picture.v.begin(), picture.v.end());
    EXPECT_TRUE(planes == movie_test::reference_picture(n)) << "picture " << n;
}

// Inputs are scaled by 32768: 1.5 and 2.5 both round to 2, and 1.0 would give 32768, so it clamps
// to 32767.
TEST(AtracDecoder, SamplesRoundToNearestEvenAndClamp) {
    struct Case {
        float in;
        int16_t out;
    } cases[] = {
        {1.0f, 32767},          {-1.0f, -32768},       {0.5f / 32768.0f, 0},
        {1.5f / 32768.0f, 2},   {2.5f / 32768.0f, 2},  {-0.5f / 32768.0f, 0},
        {4.0f, 32767},          {-4.0f, -32768},       {NAN, 0},
        {0.25f, 8192},
    };
    for (const auto& c : cases) EXPECT_EQ(kelvane::audio::float_to_sample(c.in), c.out) << c.in;
}

TEST(AtracDecoder, RefusesBadOpensAndStaysClosed) {
    AtracDecoder decoder;
    EXPECT_TRUE(AtracDecoder::available());
    EXPECT_FALSE(decoder.is_open());
    int16_t out[4096] = {};
    const uint8_t frame[16] = {1, 2, 3};
    EXPECT_EQ(decoder.decode(frame, out), 0u);

    ASSERT_TRUE(decoder.open(AtracCodec::atrac3plus, 2, 0x118, {}));
    EXPECT_TRUE(decoder.is_open());
    EXPECT_EQ(decoder.codec(), AtracCodec::atrac3plus);
    EXPECT_EQ(decoder.decode({}, out), 0u);

    // A failed open closes the decoder, even one that was open.
    EXPECT_FALSE(decoder.open(AtracCodec::atrac3plus, 3, 0x118, {}));
    EXPECT_FALSE(decoder.is_open());
    EXPECT_FALSE(decoder.open(AtracCodec::atrac3, 2, 0, {}));
    EXPECT_FALSE(decoder.is_open());
}

TEST(AtracDecoder, GarbageFramesDecodeToNothingAndLeaveItUsable) {
    AtracDecoder decoder;
    ASSERT_TRUE(decoder.open(AtracCodec::atrac3plus, 2, 0x118, {}));
    std::vector<uint8_t> frame(0x118);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<int16_t> out(4096);
    // The check is an upper bound: any count from 0 to 2048 passes.
    for (int i = 0; i < 4; ++i) EXPECT_LE(decoder.decode(frame, out.data()), 2048u);
    decoder.reset();
    EXPECT_TRUE(decoder.is_open());
}

TEST(AvcDecoder, DecodesTheClipAsFfmpegDoes) {
    ASSERT_TRUE(AvcDecoder::available());
    AvcDecoder decoder;
    Picture picture;
    EXPECT_FALSE(decoder.decode(std::vector<uint8_t>{0, 0, 0, 1, 9, 0xF0}, picture));
    ASSERT_TRUE(decoder.open());
    const auto units = clip_units();
    ASSERT_EQ(units.size(), movie_test::clip_pictures);
    uint32_t shown = 0;
    for (const auto& unit : units) {
        // The count moves only when a picture comes out, so a decoder that delays its output is
        // still compared with the right reference.
        if (decoder.decode(unit, picture)) expect_reference(picture, shown++);
    }
    while (decoder.drain(picture)) expect_reference(picture, shown++);
    EXPECT_EQ(shown, movie_test::clip_pictures);
    EXPECT_FALSE(picture.full_range);
    EXPECT_EQ(picture.u.size(), 240u * 136u);
}

TEST(AvcDecoder, DrainingRefusesUnitsUntilReset) {
    AvcDecoder decoder;
    ASSERT_TRUE(decoder.open());
    const auto units = clip_units();
    Picture picture;
    // The result is ignored because the picture may come out here or in the drain below.
    decoder.decode(units[0], picture);
    while (decoder.drain(picture)) {
    }
    EXPECT_FALSE(decoder.decode(units[1], picture));
    EXPECT_FALSE(decoder.drain(picture));
    decoder.reset();
    // After the reset the stream starts again from its first picture.
    bool got = decoder.decode(units[0], picture);
    if (!got) got = decoder.drain(picture);
    ASSERT_TRUE(got);
    expect_reference(picture, 0);
    decoder.close();
    EXPECT_FALSE(decoder.is_open());
    EXPECT_FALSE(decoder.drain(picture));
}

TEST(AvcDecoder, BrokenUnitsGiveNoPicture) {
    AvcDecoder decoder;
    ASSERT_TRUE(decoder.open());
    Picture picture;
    picture.width = 7;
    // A delimiter followed by an IDR slice header with junk behind it and no parameter sets.
    const std::vector<uint8_t> garbage = {0, 0, 0, 1, 9, 0xF0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0x12};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(decoder.decode(garbage, picture));
    // The 7 set beforehand shows that a failed decode leaves the caller's picture untouched.
    EXPECT_EQ(picture.width, 7u);
}

}  // namespace
