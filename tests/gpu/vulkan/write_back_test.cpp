// Drawn frames and depth put back into guest memory, driven through the
// "vulkan" GE backend as the GE and display code call it: draws, the flip's
// write-back, block transfers and the GE signal's depth write-back, checked
// by the guest bytes they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>

#include "core/guest_memory.h"
#include "gpu/ge/backend.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/common/scoped_process_state.h"
#include "tests/gpu/vulkan/ge_draws.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace {

using namespace kelvane::gpu;

constexpr uint32_t kFrame = 0x04000000;
constexpr uint32_t kOther = 0x04088000;
constexpr uint32_t kDepth = 0x04110000;
constexpr uint32_t kSecondDepth = 0x04154000;

class WriteBack : public test_support::RendererTest {
protected:
    ambrel::GuestMemory memory_{0x2000000};
    std::unique_ptr<GeBackend> backend_;

    bool start_backend(uint32_t scale = 1) {
        if (!start()) {
            return false;
        }
        backend_ = make_backend("vulkan");
        BackendContext context;
        context.renderer = &renderer();
        std::string error;
        if (!backend_->initialize(context, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        backend_->set_internal_scale(scale);
        return true;
    }

    void TearDown() override {
        if (backend_) {
            backend_->shutdown();
        }
        RendererTest::TearDown();
    }

    void clear(uint32_t address, uint32_t format, uint32_t colour, uint16_t z = 0, uint32_t width = 512) {
        submit(test_support::clear_draw(address, format, colour, z, width));
    }
    void sprite(uint32_t address, uint32_t format, uint32_t colour, float x0, float y0, float x1, float y1) {
        submit(test_support::sprite_draw(address, format, colour, x0, y0, x1, y1));
    }
    void submit(DrawCall call) {
        call.depth_address = kDepth;
        backend_->begin_display_list();
        backend_->submit(call, memory_);
    }

    // The display flip's calls into the backend and the shell's present.
    void flip(uint32_t address = kFrame) {
        backend_->write_back_frame(memory_);
        backend_->display_image(address);
        renderer().present(address, std::nullopt);
        backend_->end_frame();
    }

    uint16_t half(uint32_t address, uint32_t x, uint32_t y, uint32_t stride = 512) const {
        return memory_.load16(address + (y * stride + x) * 2);
    }
    uint32_t word(uint32_t address, uint32_t x, uint32_t y, uint32_t stride = 512) const {
        return memory_.load32(address + (y * stride + x) * 4);
    }
};

// Red 255, green 128, blue 7, alpha 200 in every guest format.
TEST_F(WriteBack, AFrameReachesGuestMemoryAFrameLateInItsFormat) {
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    const uint32_t colour = 0xC80780FF;
    struct Case {
        uint32_t format;
        uint32_t expected;
    };
    for (const Case c : {Case{3, colour}, Case{0, 0x041F}, Case{1, 0x821F}, Case{2, 0xC08F}}) {
        SCOPED_TRACE(c.format);
        const uint32_t bytes = c.format == 3 ? 4 : 2;
        const auto at = [&](uint32_t x, uint32_t y) {
            return bytes == 4 ? word(kFrame, x, y) : uint32_t{half(kFrame, x, y)};
        };
        clear(kFrame, c.format, colour);
        flip();
        EXPECT_NE(at(0, 0), c.expected) << "stored before the next frame's flip";
        // Pixels past 480 in a row belong to the game.
        memory_.store32(kFrame + 500 * bytes, 0x5A5A5A5A);
        clear(kFrame, c.format, 0xFF000000);
        flip();
        EXPECT_EQ(at(0, 0), c.expected);
        EXPECT_EQ(at(479, 271), c.expected);
        EXPECT_EQ(at(240, 136), c.expected);
        EXPECT_EQ(memory_.load32(kFrame + 500 * bytes), 0x5A5A5A5Au);
        // The next flip brings the black frame.
        clear(kFrame, c.format, colour);
        flip();
        EXPECT_EQ(at(240, 136), c.format == 3 ? 0xFF000000u : c.format == 1 ? 0x8000u : c.format == 2 ? 0xF000u : 0u);
    }
}

// At scale 2 a guest pixel is the target pixel under its centre: guest
// column x from target column 2x + 1, row y from row 2y + 1.
TEST_F(WriteBack, ALargerTargetIsSampledAtPixelCentres) {
    if (!start_backend(2)) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    ASSERT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{960, 544}));
    clear(kFrame, 3, 0xFF000000);
    // Half a guest pixel wide: target columns 200 and 201 are guest column
    // 100's left and right halves; only the right one (201) is sampled.
    sprite(kFrame, 3, 0xFF0000FF, 100.5f, 50.0f, 101.0f, 51.0f);
    sprite(kFrame, 3, 0xFF00FF00, 110.0f, 60.0f, 110.5f, 61.0f);
    // Half a guest pixel high, bottom half: sampled.
    sprite(kFrame, 3, 0xFFFF0000, 120.0f, 70.5f, 121.0f, 71.0f);
    flip();
    clear(kOther, 3, 0xFF000000);
    flip(kOther);
    EXPECT_EQ(word(kFrame, 100, 50), 0xFF0000FFu);
    EXPECT_EQ(word(kFrame, 110, 60), 0xFF000000u);
    EXPECT_EQ(word(kFrame, 120, 70), 0xFFFF0000u);
    EXPECT_EQ(word(kFrame, 0, 0), 0xFF000000u);
}

// A target narrower than a guest line is never written back.
TEST_F(WriteBack, ANarrowBufferIsNotWrittenBack) {
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    clear(kFrame, 3, 0xFF00FF00, 0, 256);
    flip();
    clear(kFrame, 3, 0xFF00FF00, 0, 256);
    flip();
    EXPECT_EQ(word(kFrame, 0, 0, 256), 0u);
}

// A block transfer out of a drawn frame buffer, 0x200 bytes in, reads the
// frame back at once, before the frame is even presented.
TEST_F(WriteBack, ABlockTransferReadsTheFrameBackAtOnce) {
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    clear(kFrame, 3, 0xFF112233);
    sprite(kFrame, 3, 0xFF0000FF, 0, 0, 10, 1);
    BlockTransfer transfer;
    transfer.src_address = kFrame + 0x200;
    transfer.width = 16;
    transfer.height = 1;
    transfer.bytes_per_pixel = 4;
    backend_->block_transfer(transfer, memory_);
    EXPECT_EQ(word(kFrame, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(word(kFrame, 10, 0), 0xFF112233u);
    // Drawing goes on in the same frame after the read-back.
    sprite(kFrame, 3, 0xFF00FF00, 0, 1, 10, 2);
    flip();
    clear(kOther, 3, 0);
    flip(kOther);
    EXPECT_EQ(word(kFrame, 0, 1), 0xFF00FF00u);
    // Outside every drawn buffer: nothing is read.
    memory_.store32(kOther + 0x100000, 0x12345678);
    transfer.src_address = 0x08800000;
    backend_->block_transfer(transfer, memory_);
    EXPECT_EQ(memory_.load32(kOther + 0x100000), 0x12345678u);
}

// The read-back's wait for the GPU, its copy out of the mapped rows and its
// store into guest memory are each told apart in the frame's stall line.
TEST_F(WriteBack, ABlockTransfersReadBackNamesItsWaitCopyAndStore) {
    environment_.set("VESK_TRACE_STALLS", "1");
    environment_.set("VESK_TRACE_STALLS_MS", "0.000001");
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    clear(kFrame, 3, 0xFF112233);
    kelvane::perf::restart_measurement();
    BlockTransfer transfer;
    transfer.src_address = kFrame;
    transfer.width = 16;
    transfer.height = 1;
    transfer.bytes_per_pixel = 4;
    backend_->block_transfer(transfer, memory_);
    ASSERT_EQ(word(kFrame, 0, 0), 0xFF112233u);
    test_support::Captured out(std::cout);
    kelvane::perf::end_frame(0, false);
    // The stall line, wherever other lines of the renderer fall around it.
    const std::string printed = out.str();
    const size_t start = printed.find("[slow-frame] ");
    ASSERT_NE(start, std::string::npos) << printed;
    const std::string line = printed.substr(start, printed.find('\n', start) - start);
    for (const char* stall : {" readback ", " copy ", " store "}) {
        EXPECT_NE(line.find(stall), std::string::npos) << stall << " in " << line;
    }
}

TEST_F(WriteBack, DepthIsWrittenBackAFrameLate) {
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    clear(kFrame, 3, 0xFF000000, 0x4000);
    const bool first = backend_->write_back_depth(kFrame, kDepth, 512, memory_, "signal 0x1");
    flip();
    clear(kFrame, 3, 0xFF000000, 0x8000);
    const bool second = backend_->write_back_depth(kFrame, kDepth, 512, memory_, "signal 0x1");
    std::cout.rdbuf(old);
    EXPECT_FALSE(first) << "nothing earlier to store";
    EXPECT_TRUE(second);
    // The frame before's depth, 0x4000 / 65535 in the target and back.
    EXPECT_EQ(half(kDepth, 0, 0), 0x4000);
    EXPECT_EQ(half(kDepth, 479, 271), 0x4000);
    EXPECT_NE(out.str().find("[render] depth written back to guest memory at 0x4110000 for signal 0x1 ("
                             "VESK_NO_DEPTH_READBACK turns it off; a frame late, VESK_SYNC_READBACK waits for it)\n"),
              std::string::npos)
        << out.str();
    // A depth stride below a guest line, or a target never drawn: refused.
    EXPECT_FALSE(backend_->write_back_depth(kFrame, kDepth, 256, memory_, "signal 0x1"));
    EXPECT_FALSE(backend_->write_back_depth(kOther, kDepth, 512, memory_, "signal 0x1"));
}

// Two requests in one frame: the second must not take the first's place.
TEST_F(WriteBack, TwoDepthRequestsInOneFrameAreBothStored) {
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    clear(kFrame, 3, 0xFF000000, 0x2000);
    EXPECT_FALSE(backend_->write_back_depth(kFrame, kDepth, 512, memory_, "signal 0x1"));
    clear(kFrame, 3, 0xFF000000, 0x6000);
    EXPECT_TRUE(backend_->write_back_depth(kFrame, kSecondDepth, 512, memory_, "signal 0x2"));
    EXPECT_EQ(half(kDepth, 10, 10), 0x2000);
    EXPECT_EQ(half(kSecondDepth, 10, 10), 0x6000);
    flip();
    clear(kFrame, 3, 0xFF000000, 0x7000);
    backend_->write_back_depth(kFrame, kDepth, 512, memory_, "signal 0x1");
    // The first request was stored already; nothing older comes back over it.
    EXPECT_EQ(half(kDepth, 10, 10), 0x2000);
    EXPECT_EQ(half(kSecondDepth, 10, 10), 0x6000);
}

// A depth copy recorded a frame late keeps its target alive while the same
// frame makes so many new targets that an idle one has to go.
TEST_F(WriteBack, ADepthCopyKeepsItsTargetThroughTheFrame) {
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    clear(kFrame, 3, 0xFF000000, 0x4000);
    clear(kOther, 3, 0xFF000000, 0x1000);
    flip(kOther);
    EXPECT_FALSE(backend_->write_back_depth(kFrame, kDepth, 512, memory_, "signal 0x1"));
    // Enough new buffers to pass the renderer's limit of live targets.
    for (uint32_t i = 0; i < 32; ++i) {
        clear(0x04200000 + i * 0x10000, 3, 0xFF000000, 0, 256);
    }
    flip(kOther);
    flip(kOther);
    EXPECT_TRUE(backend_->write_back_depth(kOther, kDepth, 512, memory_, "signal 0x1"));
    EXPECT_EQ(half(kDepth, 10, 10), 0x4000) << "the copy of the first frame's depth";
}

}  // namespace

namespace {

TEST_F(WriteBack, WithSyncReadbackDepthIsStoredAtOnceAndTraced) {
    environment_.set("VESK_SYNC_READBACK", "1");
    environment_.set("VESK_TRACE_DEPTH_READBACK", "1");
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    clear(kFrame, 3, 0xFF000000, 0x3000);
    const bool stored = backend_->write_back_depth(kFrame, kDepth | 0x40000008, 512, memory_, "signal 0x3");
    std::cout.rdbuf(old);
    EXPECT_TRUE(stored);
    EXPECT_EQ(half(kDepth, 0, 0), 0x3000);
    EXPECT_EQ(half(kDepth, 479, 271), 0x3000);
    const std::string text = out.str();
    // The announcement comes once per process, so only when no earlier test
    // of this process wrote depth back.
    if (text.find("[render] depth written back to guest memory") != std::string::npos) {
        EXPECT_NE(text.find("[render] depth written back to guest memory at 0x4110000 for signal 0x3 ("
                            "VESK_NO_DEPTH_READBACK turns it off; synchronous, VESK_SYNC_READBACK set)\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(text.find(": depth of 0x4000000 written back to 0x4110000 stride 512, z 12288-12288, "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("the frame before's"), std::string::npos) << text;
    // Drawing goes on in the same frame after the wait.
    sprite(kFrame, 3, 0xFF0000FF, 0, 0, 4, 4);
    flip();
    clear(kOther, 3, 0);
    flip(kOther);
    EXPECT_EQ(word(kFrame, 1, 1), 0xFF0000FFu);
}

// With one frame in flight the frame is collected when the next one begins.
TEST_F(WriteBack, OneFrameInFlightStillStoresAFrameLate) {
    environment_.set("VESK_FRAMES_IN_FLIGHT", "1");
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    ASSERT_EQ(renderer().impl()->frames_in_flight, 1u);
    clear(kFrame, 1, 0xC80780FF);
    flip();
    EXPECT_EQ(half(kFrame, 0, 0), 0);
    clear(kFrame, 1, 0xFF000000);
    flip();
    EXPECT_EQ(half(kFrame, 0, 0), 0x821F);
}

TEST_F(WriteBack, WithoutFrameBufferTexturesNothingIsReadBack) {
    environment_.set("VESK_NO_FB_TEXTURES", "1");
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    clear(kFrame, 3, 0xFF0000FF);
    BlockTransfer transfer;
    transfer.src_address = kFrame;
    backend_->block_transfer(transfer, memory_);
    flip();
    clear(kFrame, 3, 0xFF0000FF);
    flip();
    EXPECT_EQ(word(kFrame, 0, 0), 0u);
}

}  // namespace

namespace {

class TargetEviction : public WriteBack {};

// A frame-buffer texture's copy, recorded into the open frame, keeps its
// source target alive while the same frame makes so many new targets that an
// idle one has to go.
TEST_F(TargetEviction, ATargetCopiedForSamplingLivesThroughTheFrame) {
    if (!start_backend()) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    clear(kFrame, 3, 0xFF0000FF);
    clear(kOther, 3, 0xFF000000);
    flip(kOther);
    DrawCall sampling = test_support::sprite_draw(kOther, 3, 0xFFFFFFFF, 0, 0, 64, 64);
    test_support::use_texture(sampling.texture, kFrame, TextureFormat::rgba8888, 64, 64, 512);
    submit(sampling);
    for (uint32_t i = 0; i < 32; ++i) {
        clear(0x04200000 + i * 0x10000, 3, 0xFF000000, 0, 256);
    }
    flip(kOther);
    clear(kFrame, 3, 0xFF000000);
    flip(kFrame);
    EXPECT_EQ(word(kOther, 10, 10), 0xFF0000FFu) << "the sprite shows the sampled target";
}

}  // namespace
