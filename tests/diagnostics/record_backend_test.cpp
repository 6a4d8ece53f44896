// The record backend over a backend of the test's own: its switches and
// lines, the window of frames it records, which guest memory it writes and
// when, and what becomes of the file when writing fails. Each recording is
// read back with the replay's own loader.
#include "diagnostics/record_backend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include "core/guest_memory.h"
#include "diagnostics/gerec_reader.h"
#include "diagnostics/replay_recording.h"
#include "gpu/ge/bmp.h"
#include "tests/common/fifo.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kelvane::gpu::BlockTransfer;
using kelvane::gpu::DrawCall;
using kelvane::gpu::PresentedImage;
using test_support::Captured;
using test_support::ScopedEnv;
using test_support::TempFolder;
using vesk::gerec::Kind;
using vesk::gerec::RecordBackend;
using vesk::replay::Recording;

constexpr uint32_t kRam = ambrel::kRamBase;
constexpr uint32_t kVram = ambrel::kVramBase;

// Presents a new frame at every display_image and captures a 2 x 2 picture.
class FakeBackend final : public kelvane::gpu::GeBackend {
public:
    // A nonzero count stands for frames the inner backend presented before the recorder existed,
    // which is how a late start is staged.
    explicit FakeBackend(uint64_t frames_before = 0) : frames(frames_before) {}
    bool initialize(const kelvane::gpu::BackendContext&, std::string& error) override {
        if (fails) {
            // The recorder has to hand this text on unchanged when the inner backend cannot start;
            // a test compares it word for word.
            error = "no device";
        }
        return !fails;
    }
    void shutdown() override { ++shutdowns; }
    void end_frame() override {}
    void begin_display_list() override {}
    // Counted so that a test can show draws still reach the inner backend when recording is
    // refused, has stopped or was never asked for.
    void submit(const DrawCall&, const ambrel::GuestMemory&) override { ++draws; }
    void block_transfer(const BlockTransfer&, ambrel::GuestMemory&) override {}
    void write_back_frame(ambrel::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, ambrel::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, ambrel::GuestMemory&, const char*) override { return true; }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {}
    PresentedImage display_image(uint32_t) override {
        // Each call counts as a newly presented frame. The recorder closes a recorded frame only
        // when the presented count has grown, so an end_frame() without a display_image() before
        // it ends nothing.
        ++frames;
        PresentedImage image;
        image.kind = kelvane::gpu::PresentedImageKind::pixels;
        image.width = 2;
        image.height = 2;
        // Points at the fake's own array, so the picture stays valid for as long as the fake
        // lives.
        image.pixels = pixels;
        return image;
    }
    bool capture_frame(const std::string& path) override {
        // Writes a real BMP file, since the picture stored with a recorded frame is checked by the
        // first byte of that format.
        return kelvane::gpu::write_bmp(path, pixels, 2, 2, false);
    }
    uint64_t draws_submitted() const override { return draws; }
    uint64_t frames_presented() const override { return frames; }

    bool fails = false;
    uint64_t frames = 0;
    uint64_t draws = 0;
    int shutdowns = 0;
    // Four pixels of 4 bytes each, two to a row.
    uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
};

// A draw into the frame buffer at the start of VRAM.
DrawCall plain() {
    // Everything but the address keeps its default. With video memory as the target, the first
    // such draw of a recording brings a record of the whole video memory and one of the frame
    // buffer's words ahead of its own.
    DrawCall draw;
    draw.framebuffer_address = kVram;
    return draw;
}

// The format is a plain number so that a table can run through the values, including 11, for which
// no bytes are expected. buffer_width is the length of a row in memory and may differ from the
// width shown.
DrawCall textured(uint32_t address, uint32_t format, uint32_t buffer_width, uint16_t width, uint16_t height) {
    DrawCall draw = plain();
    draw.texture.enabled = true;
    draw.texture.address = address;
    draw.texture.format = static_cast<kelvane::gpu::TextureFormat>(format);
    draw.texture.buffer_width = buffer_width;
    draw.texture.width = width;
    draw.texture.height = height;
    return draw;
}

// The tests call the recorder as a renderer would, then read the finished file back and compare
// its records, while the fake underneath shows what was passed on. Guest memory starts out the
// same for each test and changes only through the stores a test makes itself.
class RecordBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the optional switches, so that values set in the shell that runs the tests cannot
        // move the window or change the inner backend.
        for (const char* name : {"VESK_GE_RECORD_AT", "VESK_GE_RECORD_FRAMES", "VESK_GE_RECORD_INNER"}) {
            env.set(name, std::nullopt);
        }
        env.set("VESK_GE_RECORD", file.string());
    }

    // Makes and starts the recorder the way the renderer bootstrap does.
    void start(uint64_t frames_before = 0) {
        auto inner = std::make_unique<FakeBackend>(frames_before);
        // The recorder takes ownership of the fake in the next statement. This pointer is good
        // only while that recorder lives, so it must not be followed after recorder.reset() or
        // another start().
        fake = inner.get();
        recorder = std::make_unique<RecordBackend>(std::move(inner), "fake");
        std::string error;
        ASSERT_TRUE(recorder->initialize({}, error));
        // No picture has been presented through the recorder yet, so this call ends no frame: with
        // the default switches the first recorded frame is still number 1.
        recorder->end_frame();
    }

    // One guest frame: the work, then the flip's display and frame end.
    void frame(const std::function<void()>& work = [] {}) {
        work();
        // The display has to come before the frame end. It raises the presented count, and the
        // frame end that follows finds a new frame to close.
        recorder->display_image(kVram);
        recorder->end_frame();
    }

    // A recording gets this name only once it is finished; until then it is written beside it with
    // .part added. Call this after the last frame of the window, or after the recorder was shut
    // down or destroyed.
    Recording load() { return vesk::replay::load_recording(file.string()); }

    // The Memory records of the recording as (address, length).
    std::vector<std::pair<uint32_t, uint32_t>> memory_records(const Recording& recording) {
        std::vector<std::pair<uint32_t, uint32_t>> found;
        for (const auto& entry : recording.records) {
            if (entry.kind == static_cast<uint8_t>(Kind::Memory)) {
                vesk::gerec::Reader reader(entry.payload, entry.length);
                // Read in a statement of its own because the order in which function arguments are
                // evaluated is unspecified: with both reads inside emplace_back() the address and
                // the length could change places.
                const uint32_t address = reader.u32();
                found.emplace_back(address, reader.u32());
            }
        }
        return found;
    }

    std::vector<uint8_t> kinds(const Recording& recording) {
        std::vector<uint8_t> found;
        for (const auto& entry : recording.records) found.push_back(entry.kind);
        return found;
    }

    // Members are destroyed in reverse order, so the recorder goes first. One that is still
    // recording can then finish its file while the folder, the switches and the guest memory still
    // exist. The file's path is built from the folder, so it has to come after it.
    TempFolder folder{"vesk-gerec"};
    fs::path file = folder / "run.gerec";
    ScopedEnv env;
    ambrel::GuestMemory memory{0x02000000};
    FakeBackend* fake = nullptr;
    std::unique_ptr<RecordBackend> recorder;
};

TEST_F(RecordBackendTest, TheSwitchesSetTheWindowOfFrames) {
    struct Case {
        // An empty optional leaves the switch unset, which is a different case from setting it to
        // an empty string.
        std::optional<std::string> at, frames;
        const char* line;
        size_t frames_recorded;
    };
    // The last frame is the first plus the count minus one, so 2 and 2 give frames 2-3. Unset,
    // empty or unreadable values fall back to frame 1 and 3 frames, a zero is raised to 1, and
    // digits count up to the first other character, so "1y" is 1.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "recording frames 1-3 drawn by fake to ", 3},
        {"0", "0", "recording frames 1-1 drawn by fake to ", 1},
        {"2", "2", "recording frames 2-3 drawn by fake to ", 2},
        {"x", "", "recording frames 1-3 drawn by fake to ", 3},
        {"", "1y", "recording frames 1-1 drawn by fake to ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        env.set("VESK_GE_RECORD_AT", c.at).set("VESK_GE_RECORD_FRAMES", c.frames);
        std::string out;
        {
            Captured captured(std::cout);
            start();
            // Six frames outlast the longest window, which ends at frame 3. The recording
            // therefore finishes by itself and can be loaded while the recorder is still alive.
            for (int i = 0; i < 6; ++i) frame();
            out = captured.str();
        }
        EXPECT_NE(out.find("[gerec] " + std::string(c.line) + file.string() + "\n"), std::string::npos) << out;
        const Recording recording = load();
        ASSERT_EQ(recording.frames.size(), c.frames_recorded);
        // Only the case that starts at "2" has a first frame other than 1.
        EXPECT_EQ(recording.frames.front().number, c.at && c.at->size() == 1 && *c.at == "2" ? 2u : 1u);
        // Without this the recorder of one case would live on until start() assigns the next,
        // after the new one was already constructed.
        recorder.reset();
    }
}

// A FIFO under the recording's working name would hold the first frame
// until something read it: it is refused at once with the reason, the draws
// go on to the inner backend, and a recording already there is kept.
TEST_F(RecordBackendTest, AFifoInTheWayIsRefusedWithoutWaiting) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the recorder looks at the path.
    std::ofstream(file, std::ios::binary) << "an earlier recording";
    const test_support::Fifo fifo(file.string() + ".part");
    std::string err;
    {
        Captured captured(std::cerr);
        // Opening a FIFO for writing normally blocks until a reader opens the other end, so the
        // whole run from start to shutdown goes through the promptness check.
        EXPECT_TRUE(fifo.returns_promptly([&] {
            start();
            for (int i = 0; i < 3; ++i) frame([&] { recorder->submit(DrawCall{}, memory); });
            recorder->shutdown();
        }));
        err = captured.str();
    }
    // Compared as a whole: the refusal is reported once, not again for each of the three frames.
    EXPECT_EQ(err, "[gerec] cannot write " + file.string() +
                       " (it is not a regular file (a FIFO, a device or a socket)); nothing is recorded\n");
    EXPECT_EQ(fake->draws, 3u);
    EXPECT_TRUE(fs::is_fifo(fifo.path()));
    std::ifstream kept(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier recording");
}

TEST_F(RecordBackendTest, WithoutAFileNothingIsRecorded) {
    env.set("VESK_GE_RECORD", "");
    std::string out;
    {
        Captured captured(std::cout);
        start();
        for (int i = 0; i < 4; ++i) frame([&] { recorder->submit(DrawCall{}, memory); });
        recorder->shutdown();
        out = captured.str();
    }
    // This is all the run prints, so neither a window of frames nor a saved line is announced.
    EXPECT_EQ(out, "[gerec] VESK_GE_RECORD names no file: fake draws, nothing is recorded\n");
    EXPECT_EQ(fake->draws, 4u);
    EXPECT_EQ(fake->shutdowns, 1);
    // No working file and no captured picture may be left behind either.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(RecordBackendTest, ALateStartStillEndsAtTheLastFrameAskedFor) {
    // The window is frames 2 to 4, as 2 + 3 - 1 = 4.
    env.set("VESK_GE_RECORD_AT", "2").set("VESK_GE_RECORD_FRAMES", "3");
    std::string out;
    {
        Captured captured(std::cout);
        start(2);  // the game presented two frames before the recorder
        for (int i = 0; i < 5; ++i) frame();
        out = captured.str();
    }
    EXPECT_NE(out.find("[gerec] recording from frame 3\n"), std::string::npos) << out;
    const Recording recording = load();
    // The five frames shown are numbers 3 to 7, and only 3 and 4 fall inside the window. Starting
    // late shortens the recording and does not move its end.
    ASSERT_EQ(recording.frames.size(), 2u);
    EXPECT_EQ(recording.first_frame, 3u);
    EXPECT_EQ(recording.frames[0].number, 3u);
    EXPECT_EQ(recording.frames[1].number, 4u);
    // The four records are the opening one, a frame end for each of the two frames and the closing
    // one. Frames without draws or transfers bring no guest memory with them.
    EXPECT_NE(out.find("[gerec] saved 2 frames, 4 records to " + file.string() + "\n"), std::string::npos) << out;
}

TEST_F(RecordBackendTest, FramesAndTheirLines) {
    std::string out;
    {
        Captured captured(std::cout);
        start();
        frame([&] {
            recorder->begin_display_list();
            recorder->submit(plain(), memory);
        });
        // Nothing new presented: no FrameEnd, the draw counts with the next.
        recorder->submit(plain(), memory);
        recorder->end_frame();
        frame([&] { recorder->submit(plain(), memory); });
        frame();
        out = captured.str();
    }
    // The third presented frame closes the default window, so the file is complete without a
    // shutdown.
    const Recording recording = load();
    ASSERT_EQ(recording.frames.size(), 3u);
    EXPECT_EQ(recording.inner, "fake");
    EXPECT_EQ(recording.prefix, "VESK");
    EXPECT_TRUE(recording.end_seen);
    // Frame 1: the video memory, the frame buffer's words, the list and the
    // draw.
    EXPECT_EQ(recording.frames[0].records_in_frame, 4u);
    EXPECT_EQ(recording.frames[0].draws_in_frame, 1u);
    // One draw from before the bare end_frame() and one from after it.
    EXPECT_EQ(recording.frames[1].draws_in_frame, 2u);
    EXPECT_EQ(recording.frames[1].draw_records.size(), 2u);
    EXPECT_EQ(recording.frames[1].records_in_frame, 3u);  // one Words record and two draws
    const auto& first = recording.frames[0];
    EXPECT_EQ(first.display_address, kVram);
    EXPECT_EQ(first.image_width, 2u);
    ASSERT_NE(first.image, nullptr);
    // The picture is kept as a whole BMP file, which begins with the letters BM.
    EXPECT_EQ(first.image[0], 'B');
    EXPECT_NE(out.find("[render] frame 1 (1 draws) recorded: 1 draws, 4 records, image "), std::string::npos) << out;
    // The number in brackets is the inner backend's running total, 3 by now; the second is what
    // was drawn since frame 1 ended, 2.
    EXPECT_NE(out.find("[render] frame 2 (3 draws) recorded: 2 draws, 3 records, image "), std::string::npos) << out;
    EXPECT_NE(out.find("[gerec] saved 3 frames, "), std::string::npos);
    // Both are working files beside the recording and must be gone once it is saved.
    EXPECT_FALSE(fs::exists(file.string() + ".capture.bmp"));
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
}

TEST_F(RecordBackendTest, MemoryIsWrittenOnlyWhenNewOrChanged) {
    start();
    const uint32_t texture = kRam + 0x1000;
    frame([&] {
        recorder->submit(textured(texture, 3, 16, 16, 16), memory);
        recorder->submit(textured(texture, 3, 16, 16, 16), memory);
        memory.store8(texture + 100, 7);
        recorder->submit(textured(texture, 3, 16, 16, 16), memory);
        recorder->submit(textured(texture, 3, 16, 16, 8), memory);  // the same address, another length
        recorder->submit(textured(texture, 3, 16, 16, 8), memory);
    });
    // What was already written is remembered across frames, so this draw adds no memory record.
    frame([&] { recorder->submit(textured(texture, 3, 16, 16, 8), memory); });
    recorder->shutdown();
    const auto found = memory_records(load());
    // After the video memory, the first draw writes 16 x 16 x 4 = 1024 bytes and the second finds
    // them unchanged. The stored byte makes the third write them again. The 16 x 8 texture is a
    // new length at that address and writes 512 bytes once.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {kVram, 0x200000}, {texture, 1024}, {texture, 1024}, {texture, 512}};
    EXPECT_EQ(found, expected);
}

TEST_F(RecordBackendTest, TextureSizesFollowTheFormat) {
    struct Case {
        uint32_t format, buffer_width;
        uint16_t width, height;
        uint32_t bytes;
    };
    // Rows take the larger of buffer width and width: 32 over 16 in the first case, 16 over 8 in
    // the second. Format 4 packs two pixels to a byte, and a row of 17 is rounded down to 8 bytes.
    // Formats 8 to 10 store 4 x 4 blocks of 8 or 16 bytes, with sizes rounded up, so a height of 5
    // takes two rows of blocks.
    const Case cases[] = {
        {0, 32, 16, 8, 32 * 8 * 2}, {1, 8, 16, 8, 16 * 8 * 2}, {2, 16, 16, 4, 128},  {3, 16, 16, 4, 256},
        {4, 17, 17, 4, 8 * 4},      {5, 16, 16, 4, 64},        {6, 16, 16, 4, 128},  {7, 16, 16, 4, 256},
        {8, 16, 16, 5, 4 * 8 * 2},  {9, 16, 13, 8, 4 * 16 * 2}, {10, 4, 4, 4, 16},   {11, 16, 16, 16, 0},
    };
    start();
    frame([&] {
        uint32_t address = kRam + 0x10000;
        for (const Case& c : cases) {
            recorder->submit(textured(address, c.format, c.buffer_width, c.width, c.height), memory);
            // The largest case is 512 bytes, so steps of 0x1000 keep the textures apart and each
            // record can be found by its address alone.
            address += 0x1000;
        }
    });
    recorder->shutdown();
    const auto found = memory_records(load());
    uint32_t address = kRam + 0x10000;
    for (const Case& c : cases) {
        const auto at = std::find_if(found.begin(), found.end(), [&](const auto& r) { return r.first == address; });
        if (c.bytes == 0) {
            // A format without a known size must leave no record at all, not one of length zero.
            EXPECT_EQ(at, found.end()) << "format " << c.format;
        } else {
            ASSERT_NE(at, found.end()) << "format " << c.format;
            EXPECT_EQ(at->second, c.bytes) << "format " << c.format;
        }
        address += 0x1000;
    }
    // The CLUT formats' CLUT at address 0 lies outside guest memory: left out.
    EXPECT_EQ(std::count(found.begin(), found.end(), std::pair<uint32_t, uint32_t>{0, 1024}), 0);
}

TEST_F(RecordBackendTest, MipLevelsAndTheClutAreCaptured) {
    start();
    DrawCall draw = textured(kRam + 0x20000, 5, 32, 32, 32);
    draw.texture.clut_address = kRam + 0x30000;
    draw.texture.clut_format = 3;
    // The 4 is what asks for mipmaps; the second draw drops it and must write no level.
    draw.texture.min_filter = 4 | 1;
    // The count includes the base texture, so 3 means the base and the first two entries of the
    // level array.
    draw.texture.levels = 3;
    draw.texture.level[0] = {kRam + 0x21000, 16, 16, 16};
    draw.texture.level[1] = {kRam + 0x22000, 8, 8, 8};
    draw.texture.level[2] = {kRam + 0x23000, 4, 4, 4};  // beyond the level count
    // The copy keeps the three levels and their count, so only its filter can be what holds them
    // back. Inside this test the name hides the plain() helper.
    DrawCall plain = draw;
    plain.texture.address = kRam + 0x40000;
    plain.texture.min_filter = 1;  // no mipmapping filter
    plain.texture.clut_format = 2;
    plain.texture.clut_address = kRam + 0x50000;
    frame([&] {
        recorder->submit(draw, memory);
        recorder->submit(plain, memory);
    });
    recorder->shutdown();
    // Each draw writes its base texture first, then its levels, then its CLUT. At one byte a pixel
    // the levels come to 16 x 16 = 256 and 8 x 8 = 64 bytes. The CLUT takes 2048 bytes in format 3
    // and 1024 in format 2.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {kVram, 0x200000},          {kRam + 0x20000, 1024}, {kRam + 0x21000, 256}, {kRam + 0x22000, 64},
        {kRam + 0x30000, 2048},     {kRam + 0x40000, 1024}, {kRam + 0x50000, 1024}};
    EXPECT_EQ(memory_records(load()), expected);
}

TEST_F(RecordBackendTest, WordsOncePerFrameBufferAndFrame) {
    start();
    DrawCall into_ram;
    into_ram.framebuffer_address = kRam + 0x100000;
    into_ram.framebuffer_width = 512;
    into_ram.framebuffer_format = 3;
    // The recorder samples the frame buffer every 256 bytes, so numbering the words at those
    // places shows that it reads the right ones in order.
    for (uint32_t i = 0; i < 8; ++i) memory.store32(into_ram.framebuffer_address + 256 * i, 0x1000 + i);
    DrawCall empty;
    empty.framebuffer_address = kRam + 0x200000;
    empty.framebuffer_width = 0;  // under 32 bytes: the count would wrap
    frame([&] {
        recorder->submit(into_ram, memory);
        recorder->submit(into_ram, memory);
        recorder->submit(empty, memory);
    });
    frame([&] { recorder->submit(into_ram, memory); });
    recorder->shutdown();
    const Recording recording = load();
    std::vector<vesk::replay::RecordEntry> words;
    for (const auto& entry : recording.records) {
        if (entry.kind == static_cast<uint8_t>(Kind::Words)) words.push_back(entry);
    }
    // One for each of the two frames. The second draw into the same buffer in frame 1 adds none,
    // and the buffer of width 0 has nothing to sample.
    ASSERT_EQ(words.size(), 2u);
    vesk::gerec::Reader reader(words[0].payload, words[0].length);
    EXPECT_EQ(reader.u32(), into_ram.framebuffer_address);
    EXPECT_EQ(reader.u32(), 256u);
    const uint32_t count = reader.u32();
    // 272 rows of 512 pixels at 4 bytes are 557056 bytes. Less 32 and divided by 256 that gives
    // 2175, and one more for the sample at offset 0 makes 2176.
    EXPECT_EQ(count, ((272u * 512 * 4 - 32) >> 8) + 1);
    EXPECT_EQ(reader.u32(), 0x1000u);
    EXPECT_EQ(reader.u32(), 0x1001u);
    // Address, step and count take 12 bytes ahead of the samples.
    EXPECT_EQ(words[0].length, 12 + 4 * count);
}

TEST_F(RecordBackendTest, ATransferIsFollowedByItsSource) {
    start();
    // The fields are the source address, its row length, x and y, the same four for the
    // destination, then width, height and bytes per pixel.
    const BlockTransfer copy{kRam + 0x1000, 64, 2, 3, kVram + 0x100000, 512, 0, 0, 10, 4, 4};
    // With a height of 0 there is no source to read: the transfer itself is still recorded, but no
    // memory follows it.
    const BlockTransfer flat{kRam + 0x1000, 64, 0, 0, kVram, 512, 0, 0, 10, 0, 4};
    frame([&] {
        recorder->block_transfer(copy, memory);
        recorder->block_transfer(flat, memory);
    });
    recorder->shutdown();
    const Recording recording = load();
    // 1 opens the recording, 2 is memory, 6 a transfer, 11 a frame end and 12 the close. The first
    // 2 is the video memory; the second is the copy's source, which comes after its transfer.
    const std::vector<uint8_t> expected_kinds{1, 2, 6, 2, 6, 11, 12};
    EXPECT_EQ(kinds(recording), expected_kinds);
    const auto found = memory_records(recording);
    ASSERT_EQ(found.size(), 2u);
    // The range starts at the first pixel copied, 3 rows down and 2 pixels in.
    EXPECT_EQ(found[1].first, kRam + 0x1000 + (64 * 3 + 2) * 4);
    // The 3 here is the height less one: three full row steps and then the 10 pixels of the last
    // row, 808 bytes. The unused end of the last row is not included.
    EXPECT_EQ(found[1].second, 4u * (64 * 3 + 10));
}

// A range whose bytes the replay no longer holds, because a later Memory
// record or a transfer's rows overwrote them, is written again even when
// the guest's bytes returned to what they were.
TEST_F(RecordBackendTest, OverwrittenRangesAreWrittenAgain) {
    start();
    const uint32_t texture = kRam + 0x8000;
    const DrawCall a = textured(texture, 3, 16, 16, 16);        // 1024 bytes
    const DrawCall b = textured(texture + 512, 3, 16, 16, 16);  // overlaps the second half of a
    const BlockTransfer onto_a{kRam + 0x9000 + 2048, 16, 0, 0, texture, 16, 0, 0, 4, 1, 4};
    frame([&] {
        recorder->submit(a, memory);
        recorder->submit(b, memory);  // a's bytes unchanged: b wrote the same ones over it
        recorder->submit(a, memory);
        // Byte 600 lies in both ranges: a covers bytes 0 to 1023 and b covers 512 to 1535.
        memory.store8(texture + 600, 1);
        recorder->submit(b, memory);  // the replay's copy of a now holds the new byte
        memory.store8(texture + 600, 0);
        recorder->submit(a, memory);  // a as first written, yet its replay copy is not
        recorder->submit(a, memory);
        // The fake moves no bytes, so a's guest memory reads the same before and after. Only the
        // transfer's destination can tell the recorder that the replay's copy has changed.
        recorder->block_transfer(onto_a, memory);
        recorder->submit(a, memory);  // the rows landed in it
    });
    recorder->shutdown();
    // In order: the video memory, a, b, b with the changed byte, a once that byte is back, the
    // transfer's 16 source bytes, and a after the transfer. The second and fifth draws of a find
    // the replay's copy intact and write nothing.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {kVram, 0x200000},          {texture, 1024}, {texture + 512, 1024}, {texture + 512, 1024},
        {texture, 1024},            {kRam + 0x9000 + 2048, 16}, {texture, 1024}};
    EXPECT_EQ(memory_records(load()), expected);
}

TEST_F(RecordBackendTest, ATextureInsideItsClutIsWrittenOnce) {
    start();
    DrawCall draw = textured(kRam + 0x4040, 4, 16, 16, 16);  // 128 bytes inside the CLUT's 2048
    draw.texture.clut_address = kRam + 0x4000;
    draw.texture.clut_format = 3;
    frame([&] {
        // The CLUT is written over the texture with the same bytes, which must not count as a
        // change. Otherwise the two ranges would keep displacing each other and be written again
        // at every draw.
        for (int i = 0; i < 3; ++i) recorder->submit(draw, memory);
    });
    recorder->shutdown();
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {kVram, 0x200000}, {kRam + 0x4040, 128}, {kRam + 0x4000, 2048}};
    EXPECT_EQ(memory_records(load()), expected);
}

TEST_F(RecordBackendTest, TheClosingLineCountsInputsLeftOut) {
    std::string out;
    {
        Captured captured(std::cout);
        start();
        frame([&] { recorder->submit(textured(0x0A000000, 3, 16, 16, 16), memory); });
        recorder->shutdown();
        out = captured.str();
    }
    // The six records are the opening, the video memory, the frame buffer's words, the draw, the
    // frame end and the close. The draw is recorded even though its texture was left out, and the
    // line about the run ending appears because only one of the three frames was reached.
    EXPECT_NE(out.find("[gerec] the run ended while recording\n[gerec] saved 1 frames, 6 records to " +
                       file.string() + " (1 inputs not in one run of guest memory were left out)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(fake->shutdowns, 1);
}

TEST_F(RecordBackendTest, TheOtherCallsAreRecordedWithTheirArguments) {
    start();
    // Room for three rows of 5 pixels, 60 bytes, so even the call that is 6 pixels wide, whose
    // second row ends at byte (5 + 6) x 4 = 44, names only bytes inside the buffer.
    std::vector<uint8_t> picture(3 * 5 * 4);  // 3 x 2 shown from rows of 5 pixels
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i);
    frame([&] {
        recorder->read_back_framebuffer(kVram + 0x88000, memory);
        recorder->write_back_frame(memory);
        EXPECT_TRUE(recorder->write_back_depth(1, 2, 3, memory, "why"));
        recorder->upload_frame(kRam, picture.data(), 3, 2, 5);
        recorder->upload_frame(kRam, picture.data(), 6, 2, 5);  // a stride below the width
        recorder->upload_frame(kRam, nullptr, 3, 2, 5);
    });
    recorder->shutdown();
    const Recording recording = load();
    // A single 10 stands for the three uploads: the one with the short stride and the one without
    // pixels leave no record. There is no 2 either, as none of these calls brings the video memory
    // with it, which puts the depth record at index 3 and the upload at 4.
    const std::vector<uint8_t> expected_kinds{1, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(kinds(recording), expected_kinds);
    vesk::gerec::Reader depth(recording.records[3].payload, recording.records[3].length);
    EXPECT_EQ(depth.u32(), 1u);
    EXPECT_EQ(depth.u32(), 2u);
    EXPECT_EQ(depth.u32(), 3u);
    EXPECT_TRUE(depth.flag());
    EXPECT_EQ(depth.text(), "why");
    vesk::gerec::Reader upload(recording.records[4].payload, recording.records[4].length);
    EXPECT_EQ(upload.u32(), kRam);
    EXPECT_EQ(upload.u32(), 3u);
    EXPECT_EQ(upload.u32(), 2u);
    // 3 x 2 pixels of 4 bytes: the rows are stored packed, without the two extra pixels of each
    // source row.
    ASSERT_EQ(upload.remaining(), 24u);
    EXPECT_EQ(upload.data[upload.position + 12], 20);  // row 1 starts 5 pixels in
}

TEST_F(RecordBackendTest, AnInnerBackendThatCannotStartIsNeitherRecordedNorShutDown) {
    // Built by hand because start() insists that initialize() succeeds.
    auto inner = std::make_unique<FakeBackend>();
    inner->fails = true;
    fake = inner.get();
    recorder = std::make_unique<RecordBackend>(std::move(inner), "fake");
    std::string error, out;
    {
        Captured captured(std::cout);
        EXPECT_FALSE(recorder->initialize({}, error));
        recorder->shutdown();
        out = captured.str();
    }
    EXPECT_EQ(error, "no device");
    EXPECT_EQ(out, "");
    // An inner backend that never started must not be shut down, even when the recorder's own
    // shutdown() is called.
    EXPECT_EQ(fake->shutdowns, 0);
    // The destructor must not save anything either. The fake dies with the recorder, so its
    // counters are read before this.
    recorder.reset();
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(RecordBackendTest, ARecorderDestroyedWhileRecordingSavesWhatItHas) {
    std::string out;
    {
        Captured captured(std::cout);
        start();
        frame([&] { recorder->submit(plain(), memory); });
        // No shutdown() comes first: the destructor alone has to finish the file, closing record
        // included.
        recorder.reset();
        out = captured.str();
    }
    EXPECT_NE(out.find("[gerec] the run ended while recording\n[gerec] saved 1 frames, "), std::string::npos) << out;
    const Recording recording = load();
    EXPECT_TRUE(recording.end_seen);
    EXPECT_EQ(recording.frames.size(), 1u);
}

TEST(RecordBackendHash, IsFnv1aOverLittleEndianWordsThenTheTailBytes) {
    // 21 bytes make two whole words and a tail of five, so both parts of the hash are used. The
    // values all differ, so a wrong byte order changes the result.
    std::vector<uint8_t> bytes(21);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
    uint64_t h = 0xcbf29ce484222325ull;
    size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        uint64_t word = 0;
        // Built from the highest byte down, so the byte at the lowest address ends up lowest
        // whatever the byte order of the machine running the test.
        for (int i = 7; i >= 0; --i) word = word << 8 | bytes[at + static_cast<size_t>(i)];
        h = (h ^ word) * 0x100000001b3ull;
    }
    for (; at < bytes.size(); ++at) h = (h ^ bytes[at]) * 0x100000001b3ull;
    EXPECT_EQ(vesk::gerec::range_hash(bytes.data(), bytes.size()), h);
    // With no bytes the starting value comes back untouched.
    EXPECT_EQ(vesk::gerec::range_hash(bytes.data(), 0), 0xcbf29ce484222325ull);
}

TEST(RecordBackendFactory, TheInnerBackendComesFromItsSwitch) {
    ScopedEnv env;
    std::string err;
    {
        env.set("VESK_GE_RECORD_INNER", "record");
        Captured captured(std::cerr);
        // The backend is made but never initialized, so this needs neither a window nor a graphics
        // device.
        const auto backend = vesk::gerec::make_record_backend();
        ASSERT_NE(backend, nullptr);
        EXPECT_TRUE(backend->needs_window());  // vulkan
        err = captured.str();
    }
    EXPECT_EQ(err, "[gerec] the record backend cannot record itself; recording vulkan\n");
    {
        env.set("VESK_GE_RECORD_INNER", "nosuch");
        Captured captured(std::cerr);
        // An unknown name yields no backend at all, unlike "record", which is replaced by vulkan.
        EXPECT_EQ(vesk::gerec::make_record_backend(), nullptr);
        err = captured.str();
    }
    EXPECT_EQ(err, "[gerec] VESK_GE_RECORD_INNER=nosuch: there is no such backend\n");
    env.set("VESK_GE_RECORD_INNER", "null");
    const auto null_inner = kelvane::gpu::make_backend("record");
    ASSERT_NE(null_inner, nullptr);
    // The answer comes from the inner backend: false over null, true over vulkan above.
    EXPECT_FALSE(null_inner->needs_window());
    EXPECT_EQ(kelvane::gpu::backend_description("record"), "records another backend's calls to a .gerec file");
}

// A write that fails stops the recording with an error line and no "saved"
// line, and an earlier recording at the path stays as it was.
TEST_F(RecordBackendTest, AFailedWriteStopsTheRecordingAndKeepsTheOldFile) {
    {
        std::ofstream old(file, std::ios::binary);
        old << "old recording";
    }
    start();
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // By default this signal ends the process when a write passes the file size limit. Ignored,
    // the write fails with an error that the recorder can report.
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // 64 KiB holds the opening record but not the 2 MiB of video memory. Only the soft limit is
    // lowered, so it can be raised again afterwards.
    small.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string out, err;
    {
        Captured captured_out(std::cout);
        Captured captured_err(std::cerr);
        frame([&] { recorder->submit(DrawCall{}, memory); });  // the video memory does not fit
        // A second frame shows that draws still reach the inner backend after the recording has
        // stopped.
        frame([&] { recorder->submit(DrawCall{}, memory); });
        recorder->shutdown();
        out = captured_out.str();
        err = captured_err.str();
    }
    // The limit holds for the whole process, so it has to be lifted before later tests write
    // recordings of their own.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_NE(err.find("[gerec] writing " + file.string() + " failed after 1 records; the recording stopped"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("saved"), std::string::npos) << out;
    // The recording had already stopped, so shutdown() has nothing to close and must not announce
    // an ending.
    EXPECT_EQ(out.find("the run ended while recording"), std::string::npos) << out;
    EXPECT_EQ(fake->draws, 2u);
    std::ifstream kept(file, std::ios::binary);
    // The old file survives because the records went to the working name, which takes its place
    // only when a recording is complete.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old recording");
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
}

}  // namespace
