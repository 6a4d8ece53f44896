// scePsmfPlayer: the player's status machine and the game's records, the
// movie header, the pictures on the movie's clock, and a kit program that
// plays the test movie from the memory stick into frame buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "io/open_files.h"
#include "kernel/kernel.h"
#include "movie/colour_conversion.h"
#include "tests/common/temp_folder.h"
#include "tests/movie/movie_handlers.h"

namespace movie_test {
namespace {

// Drives the movie player through its calls as a game would, then checks the answers, the status
// and the pixels left in guest memory. The fixture points the memory stick at a temporary folder,
// so a test writes a movie there, creates a player, sets the file and starts it, in that order.
// The status follows these steps: 1 after create, 2 after set, 4 while playing, 0x200 when
// finished. Pictures are timed by the kernel clock, which the tests move by hand, or by the sound
// in the last test.
constexpr uint32_t kBadPlayer = 0x80616001;
constexpr uint32_t kBadAddress = 0x800200D2;
constexpr uint32_t kNothing = 0x8061600C;
constexpr uint32_t kHandle = kData;
constexpr uint32_t kParams = kData + 0x100;
constexpr uint32_t kPath = kData + 0x200;
constexpr uint32_t kRequest = kData + 0x400;
constexpr uint32_t kAudio = kData + 0x1000;
constexpr uint32_t kFirstPts = 90000;

class PsmfPlayer : public MovieHandlers {
protected:
    void SetUp() override {
        MovieHandlers::SetUp();
        // Guest paths that start with ms0:/ resolve inside this folder, so ms0:/movie.pmf is the
        // file write_movie makes.
        kelvane::io_state().ms_root = folder.path();
    }

    void TearDown() override {
        // The I/O state outlives the fixture, so the root and the open files are cleared here,
        // while the folder member still exists.
        kelvane::io_state().ms_root.clear();
        kelvane::io_state().files.clear();
        MovieHandlers::TearDown();
    }

    uint32_t player(const std::string& name, std::vector<uint32_t> args) {
        return hle("scePsmfPlayer", name, std::move(args));
    }

    void write_movie(const std::vector<uint8_t>& bytes, const std::string& name = "movie.pmf") {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<uint8_t> movie(uint32_t audio_frames) {
        // The end time lies one picture past the start of the last: 90000 + 12 * 3003 = 126036,
        // while picture 11 starts at 123033. With no audio frames the header gets no audio entry.
        return psmf_file(movie_packs(clip(), kFirstPts, audio_frames), audio_frames != 0, kFirstPts,
                         kFirstPts + 12 * 3003);
    }

    uint32_t create(uint32_t buffer = 0x285800) {
        // The word at +4 is the work buffer size here and the stream number in start(), which
        // reuses the block. The default, 0x285800, is the smallest size accepted.
        store(kParams + 4, buffer);
        return player("scePsmfPlayerCreate", {kHandle, kParams});
    }

    uint32_t set(const std::string& path = "ms0:/movie.pmf") {
        put(kPath, std::vector<uint8_t>(path.begin(), path.end() + 0));
        // Ends the string. Without it, ms0:/many.pmf written over ms0:/missing.pmf would read as
        // ms0:/many.pmfpmf.
        store(kPath + static_cast<uint32_t>(path.size()), 0);
        return player("scePsmfPlayerSetPsmf", {kHandle, kPath});
    }

    uint32_t start(uint32_t mode = 0, uint32_t stream = 0) {
        put(kParams, std::vector<uint8_t>(24, 0));
        store(kParams + 4, stream);
        store(kParams + 16, mode);
        return player("scePsmfPlayerStart", {kHandle, kParams, 0});
    }

    uint32_t video(uint32_t width = 480, uint32_t buffer = kFrames) {
        store(kRequest, width);
        store(kRequest + 4, buffer);
        // A filler in the time field, so a call that writes no time cannot pass for one that
        // answers 0.
        store(kRequest + 8, 0xAAAAAAAA);
        return player("scePsmfPlayerGetVideoData", {kHandle, kRequest});
    }

    uint32_t status() { return player("scePsmfPlayerGetCurrentStatus", {kHandle}); }

    test_support::TempFolder folder{"vesk-psmfplayer"};
};

TEST_F(PsmfPlayer, CreateNeedsTheWorkBuffer) {
    // A nonzero handle beforehand shows that the refused create itself writes 0 there.
    store(kHandle, 7);
    EXPECT_EQ(create(0x2857FF), 0x80616005u);
    EXPECT_EQ(load(kHandle), 0u);
    EXPECT_EQ(status(), kBadPlayer);
    ASSERT_EQ(create(), 0u);
    EXPECT_EQ(load(kHandle), kHandle);
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(player("scePsmfPlayerGetAudioOutSize", {kHandle}), 8192u);
    // Null parameters are refused, and the delete that follows still succeeds, so the existing
    // player was left in place.
    EXPECT_EQ(player("scePsmfPlayerCreate", {kHandle, 0}), kBadAddress);
    EXPECT_EQ(player("scePsmfPlayerDelete", {kHandle}), 0u);
    EXPECT_EQ(status(), kBadPlayer);
}

TEST_F(PsmfPlayer, TheMovieHeader) {
    std::vector<uint8_t> file = movie(0);
    // The cut falls just before offset 143, the height byte of the first stream entry (130 + 13),
    // so that entry is incomplete.
    write_movie(std::vector<uint8_t>(file.begin(), file.begin() + 143), "short.pmf");
    std::vector<uint8_t> many = file;
    put_be(many, 128, 130, 2);
    write_movie(many, "many.pmf");
    std::vector<uint8_t> wide = file;
    put_be(wide, 128, 120, 2);
    // Turns entries 1 to 119 into audio. Entry 119 starts at 130 + 16 * 119 = 2034 and would end
    // at 2050, past the 2048-byte pack, so the count below is 1 video and 118 audio.
    for (uint32_t i = 1; i < 120; ++i) wide[130 + 16 * i] = 0xBD;
    write_movie(wide, "wide.pmf");
    write_movie(file);

    ASSERT_EQ(create(), 0u);
    EXPECT_EQ(set("ms0:/short.pmf"), kBadAddress);
    EXPECT_EQ(set("ms0:/missing.pmf"), kBadAddress);
    EXPECT_EQ(set("ms0:/many.pmf"), kBadAddress);
    EXPECT_EQ(player("scePsmfPlayerSetPsmf", {kHandle, 0x10}), kBadAddress);
    // None of the refused files moved the player on; it can still take a movie.
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(player("scePsmfPlayerGetPsmfInfo", {kHandle, kRequest, 0, 0}), kBadPlayer);
    ASSERT_EQ(set("ms0:/wide.pmf"), 0u);
    EXPECT_EQ(status(), 2u);
    // A second set without a release is refused with the code also used for a missing player: it
    // covers calls made in the wrong status too.
    EXPECT_EQ(set(), kBadPlayer);
    ASSERT_EQ(player("scePsmfPlayerGetPsmfInfo", {kHandle, kRequest, kRequest + 32, kRequest + 36}), 0u);
    // Entries past the 119 that fit in the first pack are not counted.
    EXPECT_EQ(words_at(kRequest, 5), (std::vector<uint32_t>{0, 1, 118, 0, 0}));
    EXPECT_EQ(load(kRequest + 32), 480u);
    EXPECT_EQ(load(kRequest + 36), 272u);

    ASSERT_EQ(player("scePsmfPlayerReleasePsmf", {kHandle}), 0u);
    EXPECT_EQ(status(), 1u);
    ASSERT_EQ(set(), 0u);
    // The movie has one video stream, number 0, so stream 1 does not exist. Neither refused start
    // spoils the player, as the third one succeeds; it passes 0xFFFFFFFF, which is accepted in
    // place of a stream number.
    EXPECT_EQ(start(0, 1), 0x80616006u);
    EXPECT_EQ(start(6), 0x80616008u);
    EXPECT_EQ(start(0, 0xFFFFFFFF), 0u);
    EXPECT_EQ(status(), 4u);
}

TEST_F(PsmfPlayer, Settings) {
    ASSERT_EQ(create(), 0u);
    struct Case {
        uint32_t setting;
        uint32_t value;
        uint32_t result;
    };
    // A value out of range answers 0x80616008, an unknown setting 0x80616006. Setting 0 controls
    // looping: ALoopingMovieStartsAgain passes it 0 to make the movie repeat.
    const Case cases[] = {{1, 0xFFFFFFFF, 0}, {1, 2, 0}, {1, 4, 0x80616008}, {0, 0, 0},
                          {0, 2, 0x80616008}, {5, 0, 0x80616006}};
    for (const Case& c : cases) {
        EXPECT_EQ(player("scePsmfPlayerConfigPlayer", {kHandle, c.setting, c.value}), c.result)
            << c.setting << " " << c.value;
    }
}

TEST_F(PsmfPlayer, PicturesFollowTheKernelClock) {
    write_movie(movie(0));
    ASSERT_EQ(create(), 0u);
    ASSERT_EQ(set(), 0u);
    EXPECT_EQ(video(), kBadPlayer);
    ASSERT_EQ(start(), 0u);
    // The first picture comes at once, whatever the clock.
    ASSERT_EQ(video(), 0u);
    // Times are counted from the movie's first picture, so this is 0 and not 90000.
    EXPECT_EQ(load(kRequest + 8), 0u);
    const std::vector<uint8_t> first = bytes(kFrames, kFrameBytes);
    EXPECT_LE(largest_rgb_difference(first, reference(0)), 2);
    // Nothing new at the same clock; the same picture is written again.
    put(kFrames, std::vector<uint8_t>(kFrameBytes, 0));
    ASSERT_EQ(video(), 0u);
    EXPECT_EQ(bytes(kFrames, kFrameBytes), first);
    // 100 ms later the picture due is the third (at 6006 ticks).
    k().clock_us += 100000;
    ASSERT_EQ(video(), 0u);
    EXPECT_EQ(load(kRequest + 8), 2u * 3003);
    EXPECT_LE(largest_rgb_difference(bytes(kFrames, kFrameBytes), reference(2)), 2);
    // No sound in this movie.
    EXPECT_EQ(player("scePsmfPlayerGetAudioData", {kHandle, kAudio}), kNothing);
    // Paused, nothing advances.
    ASSERT_EQ(player("scePsmfPlayerChangePlayMode", {kHandle, 3, 0}), 0u);
    k().clock_us += 1000000;
    ASSERT_EQ(video(), 0u);
    EXPECT_EQ(load(kRequest + 8), 2u * 3003);
    // The second spent paused counts once play resumes: the clock is not moved again, yet the next
    // picture is the last one, at 33033 ticks.
    ASSERT_EQ(player("scePsmfPlayerChangePlayMode", {kHandle, 0, 0}), 0u);
    // At the end, without a loop, the movie finishes.
    ASSERT_EQ(video(), 0u);
    EXPECT_EQ(load(kRequest + 8), 11u * 3003);
    ASSERT_EQ(video(), 0u);
    ASSERT_EQ(player("scePsmfPlayerUpdate", {kHandle}), 0u);
    EXPECT_EQ(status(), 0x200u);
}

TEST_F(PsmfPlayer, FrameBuffersTheGameNames) {
    write_movie(movie(0));
    ASSERT_EQ(create(), 0u);
    ASSERT_EQ(set(), 0u);
    ASSERT_EQ(start(), 0u);
    // Width 0 means a stride of 512; an odd width is rounded down.
    put(kFrames, std::vector<uint8_t>(512 * 4 * 3, 0xAA));
    // A row holds 480 * 4 = 1920 bytes of picture in a stride of 2048, so the last four bytes of
    // the stride keep the filler and the second row begins at 2048.
    ASSERT_EQ(video(0), 0u);
    EXPECT_EQ(bytes(kFrames + 2048 - 4, 4), std::vector<uint8_t>(4, 0xAA));
    EXPECT_NE(bytes(kFrames + 2048, 4), std::vector<uint8_t>(4, 0xAA));
    put(kFrames, std::vector<uint8_t>(512 * 4 * 3, 0xAA));
    // Rounded down to 480, the stride is 1920 bytes and the second row begins there. A stride of
    // 481 pixels would leave the filler at that offset.
    ASSERT_EQ(video(481), 0u);
    EXPECT_NE(bytes(kFrames + 1920, 4), std::vector<uint8_t>(4, 0xAA));
    // The rows that fit before the end of RAM are written; the call succeeds.
    EXPECT_EQ(video(480, kernel_test::kRamEnd - 5 * 1920), 0u);
    EXPECT_EQ(player("scePsmfPlayerGetVideoData", {kHandle, 0}), kBadAddress);
}

TEST_F(PsmfPlayer, ALoopingMovieStartsAgain) {
    write_movie(movie(0));
    ASSERT_EQ(create(), 0u);
    ASSERT_EQ(player("scePsmfPlayerConfigPlayer", {kHandle, 0, 0}), 0u);
    ASSERT_EQ(set(), 0u);
    ASSERT_EQ(start(), 0u);
    // Ten seconds is 900000 ticks, far past the movie's 36036, so the next request already gives
    // the end of the movie.
    k().clock_us += 10000000;
    ASSERT_EQ(video(), 0u);
    ASSERT_EQ(video(), 0u);
    ASSERT_EQ(player("scePsmfPlayerUpdate", {kHandle}), 0u);
    EXPECT_EQ(status(), 4u);
    // The clock has not moved since the end was reached, yet the time is 0 again: the repeat
    // counts from its own start.
    ASSERT_EQ(video(), 0u);
    EXPECT_EQ(load(kRequest + 8), 0u);
}

// The kit program plays the movie with its sound; pictures follow the sound.
TEST_F(PsmfPlayer, AGuestProgramPlaysTheMovie) {
    constexpr uint32_t kAudioFrames = 10;
    write_movie(movie(kAudioFrames));
    // Tells the program where to put its pictures; they are read back from kFrames below, one
    // after another.
    run_program("psmf_player_movie", [&] { store(symbols.address("frames_address"), kFrames); });
    EXPECT_EQ(word("create_result"), 0u);
    EXPECT_EQ(word("set_result"), 0u);
    EXPECT_EQ(word("start_result"), 0u);
    EXPECT_EQ(words("info", 5), (std::vector<uint32_t>{0, 1, 1, 0, 0}));
    EXPECT_EQ(word("movie_width"), 480u);
    EXPECT_EQ(word("movie_height"), 272u);
    EXPECT_EQ(word("audio_blocks"), kAudioFrames);
    EXPECT_EQ(word("audio_end_result"), kNothing);
    EXPECT_EQ(word("final_status"), 0x200u);
    EXPECT_EQ(word("delete_result"), 0u);

    // Each block of sound moves the movie on by 2048 samples, more than a
    // picture's time, so some pictures are decoded and never shown; each
    // shown picture is the clip's picture of its time, converted.
    const uint32_t shown = word("picture_count");
    // A block lasts 2048 samples at 44.1 kHz, about 4180 ticks, and the movie 36036, which makes a
    // little over 8 steps.
    ASSERT_GE(shown, 8u);
    uint32_t previous = 0;
    for (uint32_t n = 0; n < shown; ++n) {
        const uint32_t pts = word("picture_pts", n);
        ASSERT_EQ(pts % 3003, 0u) << n;
        if (n > 0) {
            // Strictly later, so no picture is reported twice.
            EXPECT_GT(pts, previous);
        }
        previous = pts;
        const std::vector<uint8_t> frame = bytes(kFrames + n * kFrameBytes, kFrameBytes);
        EXPECT_LE(largest_rgb_difference(frame, reference(pts / 3003)), 2) << "picture " << n;
    }
    // Skipping must not lose the end: the last picture shown is the clip's last, number 11.
    EXPECT_EQ(previous, 11u * 3003);
}

}  // namespace
}  // namespace movie_test
