// sceMpeg: the sizes and records the game is given, instances and streams,
// the ring buffer and access units, decoding into frame buffers and YCbCr
// buffers with the conversions that read them back, and a kit program that
// plays the test clip through the ring buffer and its own callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "movie/colour_conversion.h"
#include "movie/mpeg.h"
#include "tests/movie/movie_handlers.h"

namespace movie_test {
namespace {

constexpr uint32_t kInvalid = 0x806101FE;
constexpr uint32_t kNoData = 0x80618001;
constexpr uint32_t kHandle = kData;
constexpr uint32_t kWork = kData + 0x1000;
constexpr uint32_t kRing = kData + 0x20000;
constexpr uint32_t kRingData = kData + 0x21000;
constexpr uint32_t kOut = kData + 0x40000;
constexpr uint32_t kAu = kData + 0x40100;
constexpr uint32_t kPointer = kData + 0x40200;
constexpr uint32_t kYcbcr = kData + 0x100000;
constexpr uint32_t kFirstPts = 90000;

// What the display was asked to show.
struct Shown {
    uint32_t address, width, height, stride, mode;
};
std::vector<Shown> shown;

void remember_shown(ambrel::Runtime&, uint32_t address, uint32_t width, uint32_t height, uint32_t stride,
                    uint32_t mode) {
    shown.push_back({address, width, height, stride, mode});
}

class Mpeg : public MovieHandlers {
protected:
    void SetUp() override {
        MovieHandlers::SetUp();
        shown.clear();
        kelvane::movie::set_show_picture_hook(remember_shown);
    }
    void TearDown() override {
        kelvane::movie::set_show_picture_hook(nullptr);
        MovieHandlers::TearDown();
    }

    uint32_t create(uint32_t ring = 0, uint32_t frame_width = 512) {
        return mpeg("sceMpegCreate", {kHandle, kWork, 0x10000, ring, frame_width, 0, 0});
    }

    // A ring already holding the movie's packs, as after the game's
    // callback filled it, and an instance reading it.
    void ring_with_packs(const std::vector<std::vector<uint8_t>>& packs) {
        ASSERT_EQ(mpeg("sceMpegRingbufferConstruct",
                       {kRing, static_cast<uint32_t>(packs.size()), kRingData, 0, 0, 0}),
                  0u);
        for (size_t i = 0; i < packs.size(); ++i) put(kRingData + static_cast<uint32_t>(i) * 2048, packs[i]);
        store(kRing + 8, 0);
        store(kRing + 12, static_cast<uint32_t>(packs.size()));
        ASSERT_EQ(create(kRing), 0u);
    }

    // Takes the next video unit and decodes it into the YCbCr buffer.
    bool decode_ycbcr(uint32_t buffer) {
        if (mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}) != 0) return false;
        store(kPointer, buffer);
        store(kOut, 7);
        EXPECT_EQ(mpeg("sceMpegAvcDecodeYCbCr", {kHandle, kAu, kPointer, kOut}), 0u);
        return load(kOut) == 1;
    }
};

TEST_F(Mpeg, SizesTheGameAsksFor) {
    struct Case {
        const char* name;
        std::vector<uint32_t> args;
        uint32_t result;
        uint32_t stored;  // at kOut, when not 0
    };
    const Case cases[] = {
        {"sceMpegRingbufferQueryMemSize", {0}, 0, 0},
        {"sceMpegRingbufferQueryMemSize", {10}, 21520, 0},
        {"sceMpegQueryMemSize", {0}, 0x10000, 0},
        {"sceMpegAvcQueryYCbCrSize", {kHandle, 1, 480, 272, kOut}, 0, 195968},
        {"sceMpegAvcQueryYCbCrSize", {kHandle, 1, 481, 273, kOut}, 0, 195968},
        // An output through a null pointer answers an error.
        {"sceMpegAvcQueryYCbCrSize", {kHandle, 1, 480, 272, 0}, kInvalid, 0},
    };
    for (const Case& c : cases) {
        store(kOut, 0);
        EXPECT_EQ(mpeg(c.name, c.args), c.result) << c.name;
        if (c.stored != 0) {
            EXPECT_EQ(load(kOut), c.stored) << c.name;
        }
    }
    EXPECT_EQ(mpeg("sceMpegQueryAtracEsSize", {kHandle, kOut, kOut + 4}), 0u);
    EXPECT_EQ(load(kOut), 2112u);
    EXPECT_EQ(load(kOut + 4), 8192u);
    EXPECT_EQ(mpeg("sceMpegQueryAtracEsSize", {kHandle, 0, kOut + 4}), kInvalid);
}

TEST_F(Mpeg, InstancesStreamsAndAccessUnitRecords) {
    EXPECT_EQ(mpeg("sceMpegCreate", {kHandle, kWork, 0xFFFF, 0, 512, 0, 0}), 0x80610022u);
    EXPECT_FALSE(kelvane::mpeg_active());
    store(kRing + 40, 0);
    ASSERT_EQ(mpeg("sceMpegRingbufferConstruct", {kRing, 4, kRingData, 0, 0x08804000, 9}), 0u);
    ASSERT_EQ(create(kRing), 0u);
    EXPECT_TRUE(kelvane::mpeg_active());
    EXPECT_EQ(load(kHandle), kWork + 0x30);
    EXPECT_EQ(load(kRing + 40), kHandle);
    EXPECT_EQ(load(kRing + 32), kRingData + 4 * 2048);

    EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 0, 0}), kWork + 0x100);
    EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 1, 0}), kWork + 0x110);
    EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 1, 0}), kWork + 0x120);
    EXPECT_EQ(mpeg("sceMpegUnRegistStream", {kHandle, kWork + 0x110}), 0u);
    EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 0, 0}), kWork + 0x130);
    EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle + 4, 0, 0}), 0u);

    ASSERT_EQ(mpeg("sceMpegInitAu", {kHandle, 1, kAu}), 0u);
    EXPECT_EQ(words_at(kAu, 6), (std::vector<uint32_t>{~0u, ~0u, ~0u, ~0u, 1, 0}));
    EXPECT_EQ(mpeg("sceMpegInitAu", {kHandle, 1, 0}), kInvalid);

    // Nothing in the ring, nothing queued.
    EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, kOut}), kNoData);
    EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle + 4, 0, kAu, kOut}), kInvalid);
    EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {kRing}), 4u);

    // A second create on the same handle replaces the instance.
    ASSERT_EQ(mpeg("sceMpegRegistStream", {kHandle, 0, 0}), kWork + 0x140);
    ASSERT_EQ(create(), 0u);
    EXPECT_EQ(mpeg("sceMpegRegistStream", {kHandle, 0, 0}), kWork + 0x100);
    EXPECT_EQ(mpeg("sceMpegDelete", {kHandle}), 0u);
    EXPECT_FALSE(kelvane::mpeg_active());
}

TEST_F(Mpeg, StreamHeaderQueries) {
    std::vector<uint8_t> header = psmf_file({}, false, 0, 0);
    put_be(header, 12, 0x10000, 4);
    put(kData + 0x8000, header);
    EXPECT_EQ(mpeg("sceMpegQueryStreamSize", {kData + 0x8000, kOut}), 0u);
    EXPECT_EQ(load(kOut), 0x10000u);
    put_be(header, 12, 0x10001, 4);
    put(kData + 0x8000, header);
    store(kOut, 5);
    EXPECT_EQ(mpeg("sceMpegQueryStreamSize", {kData + 0x8000, kOut}), kInvalid);
    EXPECT_EQ(load(kOut), 5u);

    put_be(header, 12, 3 * 2048, 4);
    put(kData + 0x8000, header);
    // Before any instance: the length waits for the next create.
    EXPECT_EQ(mpeg("sceMpegQueryStreamOffset", {kHandle, kData + 0x8000, kOut}), 0u);
    EXPECT_EQ(load(kOut), 2048u);
    EXPECT_EQ(mpeg("sceMpegQueryStreamOffset", {kHandle, kData + 0x8000, 0}), kInvalid);
    header[0] = 'X';
    put(kData + 0x8000, header);
    store(kOut, 5);
    EXPECT_EQ(mpeg("sceMpegQueryStreamOffset", {kHandle, kData + 0x8000, kOut}), kInvalid);
    EXPECT_EQ(load(kOut), 0u);
}

TEST_F(Mpeg, ABrokenRingEndsTheMovieWithoutEndingTheRun) {
    // A filled word far beyond the capacity, then packs outside guest memory.
    ring_with_packs(video_packs(clip(), kFirstPts));
    store(kRing + 12, 0xFFFFFFF0);
    store(kRing + 4, 0);
    store(kRing + 20, 0x00100000);
    EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), kNoData);
    EXPECT_EQ(load(kRing + 12), 0xFFFFFFF0u);
    store(kRing + 20, kRingData);
    store(kRing, 2);
    EXPECT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), kNoData);
    EXPECT_EQ(load(kRing + 12), 0xFFFFFFF0u - 2);
}

TEST_F(Mpeg, RingOfNoCapacityNeverCallsTheGame) {
    ASSERT_EQ(mpeg("sceMpegRingbufferConstruct", {kRing, 0, kRingData, 0, 0x08804000, 0}), 0u);
    const uint32_t pc = ctx().pc;
    EXPECT_EQ(mpeg("sceMpegRingbufferPut", {kRing, 5, 0}), 0u);
    EXPECT_EQ(ctx().pc, pc);
    EXPECT_EQ(mpeg("sceMpegRingbufferAvailableSize", {kRing}), 0u);
    EXPECT_EQ(mpeg("sceMpegRingbufferPut", {0x10, 5, 0}), kInvalid);
}

TEST_F(Mpeg, AccessUnitsCarryTheirTimesAndTheDecodeWritesTheFrame) {
    const std::vector<uint8_t> es = clip();
    auto packs = video_packs(es, kFirstPts);
    ring_with_packs(packs);
    // Only as many packs as one unit needs are taken out of the ring.
    ASSERT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, kOut}), 0u);
    EXPECT_EQ(load(kAu), 0u);
    EXPECT_EQ(load(kAu + 4), kFirstPts);
    EXPECT_EQ(load(kAu + 12), kFirstPts);
    EXPECT_EQ(load(kAu + 20), unit_starts(es)[1] - unit_starts(es)[0]);
    EXPECT_EQ(load(kOut), 1u);
    EXPECT_LT(static_cast<size_t>(packs.size() - load(kRing + 12)), packs.size());
    // The ring is not empty, and a pending unit counts against an empty one.
    EXPECT_LT(mpeg("sceMpegRingbufferAvailableSize", {kRing}), packs.size());

    store(kPointer, kFrames);
    store(kOut, 7);
    ASSERT_EQ(mpeg("sceMpegAvcDecode", {kHandle, kAu, 480, kPointer, kOut}), 0u);
    EXPECT_EQ(load(kOut), 1u);
    std::vector<uint8_t> frame = bytes(kFrames, kFrameBytes);
    EXPECT_LE(largest_rgb_difference(frame, reference(0)), 2);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].address, kFrames);
    EXPECT_EQ(shown[0].width, 480u);
    EXPECT_EQ(shown[0].height, 272u);
    EXPECT_EQ(shown[0].stride, 480u);
    EXPECT_EQ(shown[0].mode, 3u);

    // A second decode without a unit writes nothing.
    store(kOut, 7);
    ASSERT_EQ(mpeg("sceMpegAvcDecode", {kHandle, kAu, 480, kPointer, kOut}), 0u);
    EXPECT_EQ(load(kOut), 0u);

    // The detail record counts the pictures.
    ASSERT_EQ(mpeg("sceMpegAvcDecodeDetail", {kHandle, kOut}), 0u);
    EXPECT_EQ(words_at(kOut, 4), (std::vector<uint32_t>{0, 1, 480, 272}));

    // A buffer pointer outside guest memory skips the picture; the run goes on.
    ASSERT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), 0u);
    store(kOut, 7);
    EXPECT_EQ(mpeg("sceMpegAvcDecode", {kHandle, kAu, 480, 0x10, kOut}), 0u);
    EXPECT_EQ(load(kOut), 0u);
    EXPECT_EQ(shown.size(), 1u);
    // A frame buffer that runs past the end of RAM gets the rows that fit.
    ASSERT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), 0u);
    store(kPointer, kernel_test::kRamEnd - 10 * 480 * 4);
    EXPECT_EQ(mpeg("sceMpegAvcDecode", {kHandle, kAu, 480, kPointer, kOut}), 0u);
    EXPECT_EQ(load(kOut), 1u);
}

TEST_F(Mpeg, PixelModesOfTheDecode) {
    ring_with_packs(video_packs(clip(), kFirstPts));
    store(kOut, 0);
    store(kOut + 4, 4);
    EXPECT_EQ(mpeg("sceMpegAvcDecodeMode", {kHandle, kOut}), 0u);  // 4 is ignored
    EXPECT_EQ(mpeg("sceMpegAvcDecodeMode", {kHandle, 0}), 0xFFFFFFFFu);
    store(kOut + 4, 1);
    ASSERT_EQ(mpeg("sceMpegAvcDecodeMode", {kHandle, kOut}), 0u);
    ASSERT_EQ(mpeg("sceMpegGetAvcAu", {kHandle, 0, kAu, 0}), 0u);
    store(kPointer, kFrames);
    // Frame width 0 takes the create-time width of 512.
    ASSERT_EQ(mpeg("sceMpegAvcDecode", {kHandle, kAu, 0, kPointer, 0}), 0u);
    const kelvane::movie::Picture first = reference(0);
    const std::vector<uint8_t> row = bytes(kFrames + 100 * 512 * 2, 480 * 2);
    std::vector<uint8_t> expected(480 * 2);
    kelvane::movie::convert_row(first, 100, 0, 480, 1, expected.data());
    EXPECT_EQ(row, expected);
}

TEST_F(Mpeg, YcbcrBuffersAndTheConversionsThatReadThem) {
    ring_with_packs(video_packs(clip(), kFirstPts));
    ASSERT_TRUE(decode_ycbcr(kYcbcr));
    const kelvane::movie::Picture first = reference(0);
    EXPECT_EQ(bytes(kYcbcr, 480 * 272), first.y);

    // Only the range asked for is converted, in its place.
    constexpr uint32_t kRange = kOut + 0x40;
    put(kFrames, std::vector<uint8_t>(kFrameBytes, 0));
    store(kRange, 0);
    store(kRange + 4, 136);
    store(kRange + 8, 480);
    store(kRange + 12, 136);
    ASSERT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kYcbcr, kRange, 480, kFrames}), 0u);
    EXPECT_EQ(bytes(kFrames + 135 * 1920, 1920), std::vector<uint8_t>(1920, 0));
    std::vector<uint8_t> expected(1920);
    kelvane::movie::convert_row(first, 200, 0, 480, 3, expected.data());
    EXPECT_EQ(bytes(kFrames + 200 * 1920, 1920), expected);
    // Without a range, a frame width or a known source: nothing.
    EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kYcbcr, 0, 480, kFrames}), 0u);
    EXPECT_EQ(mpeg("sceMpegAvcCsc", {kHandle + 4, kYcbcr, kRange, 480, kFrames}), kInvalid);

    // The JPEG conversion needs a buffer as wide as the picture asked for.
    put(kFrames, std::vector<uint8_t>(kFrameBytes, 0));
    EXPECT_EQ(hle("sceJpeg", "sceJpegCsc", {kFrames, kYcbcr, (480 << 16) | 272, 256, 0}), 0u);
    EXPECT_EQ(bytes(kFrames, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(hle("sceJpeg", "sceJpegCsc", {kFrames, kYcbcr, (480 << 16) | 272, 512, 0}), 0u);
    EXPECT_EQ(bytes(kFrames + 200 * 2048, 1920), expected);

    // A copied buffer converts too, and serves as the next copy's source;
    // the table remembers only the latest buffers, so the first copies are
    // forgotten.
    for (uint32_t i = 0; i <= kelvane::movie::kRememberedYcbcrBuffers; ++i) {
        ASSERT_EQ(mpeg("sceMpegAvcConvertToYuv420", {kHandle, kYcbcr + (i + 1) * 0x40000, kYcbcr + i * 0x40000, 0}),
                  0u);
    }
    put(kFrames, std::vector<uint8_t>(kFrameBytes, 0));
    store(kRange + 4, 0);
    store(kRange + 12, 272);
    ASSERT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kYcbcr + 2 * 0x40000, kRange, 480, kFrames}), 0u);
    EXPECT_EQ(bytes(kFrames + 200 * 1920, 1920), expected);
    put(kFrames, std::vector<uint8_t>(kFrameBytes, 0));
    ASSERT_EQ(mpeg("sceMpegAvcCsc", {kHandle, kYcbcr + 0x40000, kRange, 480, kFrames}), 0u);
    EXPECT_EQ(bytes(kFrames + 200 * 1920, 1920), std::vector<uint8_t>(1920, 0));
}

TEST_F(Mpeg, MovieAudioWithoutAUnitIsSilent) {
    ASSERT_EQ(create(), 0u);
    put(kOut, std::vector<uint8_t>(8192, 0x55));
    ASSERT_EQ(mpeg("sceMpegAtracDecode", {kHandle, kAu, kOut, 1}), 0u);
    EXPECT_EQ(bytes(kOut, 8192), std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(mpeg("sceMpegAtracDecode", {kHandle + 4, kAu, kOut, 1}), kInvalid);
}

// The kit program plays the movie file it finds in memory; each picture
// lands in its own frame buffer.
class MpegMovie : public Mpeg {
protected:
    void play(bool query_offset) {
        const std::vector<uint8_t> file = psmf_file(movie_packs(clip(), kFirstPts, 10), true, kFirstPts,
                                                    kFirstPts + 12 * 3003);
        run_program("mpeg_movie", [&] {
            put(kData, file);
            store(symbols.address("movie_address"), kData);
            store(symbols.address("frames_address"), kFrames);
            store(symbols.address("query_offset"), query_offset ? 1 : 0);
        });
    }

    void expect_the_clip() {
        ASSERT_EQ(word("picture_count"), clip_pictures);
        for (uint32_t n = 0; n < clip_pictures; ++n) {
            EXPECT_EQ(word("picture_pts", n), kFirstPts + 3003 * n) << n;
            const std::vector<uint8_t> frame = bytes(kFrames + n * kFrameBytes, kFrameBytes);
            EXPECT_LE(largest_rgb_difference(frame, reference(n)), 2) << "picture " << n;
        }
    }
};

TEST_F(MpegMovie, PlaysTheClipThroughTheRingAndTheGamesCallback) {
    play(true);
    EXPECT_EQ(word("create_result"), 0u);
    EXPECT_EQ(word("stream_offset"), 2048u);
    expect_the_clip();
    const uint32_t ring_data = symbols.address("ring_data");
    // The first fill was short; the second wraps: the stretch to the end of
    // the ring first, then its start.
    EXPECT_EQ(word("callback_args", 0), ring_data);
    EXPECT_EQ(word("callback_args", 1), 5u);
    EXPECT_EQ(word("callback_args", 2), 0x1234u);
    EXPECT_EQ(word("callback_args", 3), ring_data + 5 * 2048);
    EXPECT_EQ(word("callback_args", 4), 3u);
    EXPECT_EQ(word("callback_args", 6), ring_data);
    // The callback took packs out of the ring while the put waited on it;
    // the put counted its delivery on top of what was left.
    EXPECT_EQ(word("audio_result"), 0u);
    EXPECT_LT(word("filled_after_callback_read"), word("filled_before_callback_read"));
    EXPECT_EQ(word("filled_after_that_put"),
              word("filled_after_callback_read") + word("delivered_in_that_call"));
    EXPECT_EQ(word("stop_status"), 0u);
    EXPECT_EQ(word("atrac_result"), 0u);
    EXPECT_FALSE(kelvane::mpeg_active());
}

TEST_F(MpegMovie, TheLastPictureComesOutWithoutAStreamLength) {
    // Without the offset query the stream's length is unknown; the callback
    // delivering nothing tells the end instead.
    play(false);
    expect_the_clip();
}

}  // namespace
}  // namespace movie_test
