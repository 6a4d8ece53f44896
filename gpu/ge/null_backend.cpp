// The "null" GE backend: draws nothing, presents an opaque black picture and
// counts what it was given, for headless runs.
#include <vector>

#include "gpu/ge/backend.h"
#include "gpu/ge/bmp.h"
#include "platform/clock.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

constexpr uint32_t kWidth = 480;
constexpr uint32_t kHeight = 272;
constexpr uint64_t kFramesPerReport = 600;

uint64_t now_ns() {
    return static_cast<uint64_t>(platform::monotonic_ns());
}

// Submitted draws, block transfers and uploads only raise counters, which the reports print. One
// picture is built in initialize and handed out again for each presented frame.
class NullBackend final : public GeBackend {
public:
    // Covers an owner that did not call shutdown itself; the started flag keeps a second call from
    // printing the totals twice.
    ~NullBackend() override { shutdown(); }

    bool initialize(const BackendContext& context, std::string&) override {
        quiet = context.quiet;
        pixels.assign(kWidth * kHeight * 4, 0);
        // Index 3 is the alpha byte of the first four-byte pixel; stepping by 4 makes each pixel
        // opaque while its colour stays zero.
        for (size_t i = 3; i < pixels.size(); i += 4) {
            pixels[i] = 255;
        }
        // Both marks take the same reading, so the first periodic report measures from
        // initialization.
        started_at = last_report_at = now_ns();
        started = true;
        if (!quiet) {
            platform::write_line(std::cout, "[render] GE backend null: draws nothing, presents black");
        }
        return true;
    }

    void shutdown() override {
        if (!started) {
            return;
        }
        started = false;
        if (quiet) {
            return;
        }
        const double seconds = static_cast<double>(now_ns() - started_at) / 1e9;
        platform::print_line(std::cout, "[render] null backend: ", frames, " frames, ", draws, " draws submitted, ",
                             transfers, " block transfers, ", uploads, " uploads in ", seconds, " s");
    }

    void end_frame() override {}
    void begin_display_list() override {}
    void submit(const DrawCall&, const ambrel::GuestMemory&) override { ++draws; }
    void block_transfer(const BlockTransfer&, ambrel::GuestMemory&) override { ++transfers; }
    void write_back_frame(ambrel::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, ambrel::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, ambrel::GuestMemory&, const char*) override {
        return false;
    }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override { ++uploads; }

    PresentedImage display_image(uint32_t) override {
        ++frames;
        // The count is raised first, so the first report comes at frame 600 and not at the first
        // call.
        if (frames % kFramesPerReport == 0 && !quiet) {
            const uint64_t now = now_ns();
            // The signed cast turns a clock that stepped back into a negative time, which the test
            // below reports as 0 fps instead of a huge interval.
            const double seconds = static_cast<double>(static_cast<int64_t>(now - last_report_at)) / 1e9;
            const uint64_t recent_frames = frames - frames_at_last_report;
            const double fps = seconds > 0 ? static_cast<double>(recent_frames) / seconds : 0.0;
            platform::print_line(std::cout, "[render] null backend: frame ", frames, ", ", draws, " draws submitted (",
                                 draws - draws_at_last_report, " in the last ", recent_frames, " frames, ", fps,
                                 " fps)");
            // The three marks move together, so the next report's draws, frames and time cover the
            // same stretch.
            last_report_at = now;
            frames_at_last_report = frames;
            draws_at_last_report = draws;
        }
        PresentedImage image;
        image.kind = PresentedImageKind::pixels;
        image.width = kWidth;
        image.height = kHeight;
        // The image borrows the backend's buffer: the pointer holds until initialize runs again or
        // the backend is destroyed.
        image.pixels = pixels.data();
        return image;
    }

    bool capture_frame(const std::string& path) override {
        // Fails until a frame has been presented; after that it writes the same black picture.
        return frames > 0 && write_bmp(path, pixels.data(), kWidth, kHeight, false);
    }
    bool draws_pictures() const override { return false; }

    uint64_t draws_submitted() const override { return draws; }
    uint64_t frames_presented() const override { return frames; }

private:
    std::vector<uint8_t> pixels;
    bool started = false;
    bool quiet = false;
    uint64_t draws = 0;
    uint64_t frames = 0;
    uint64_t transfers = 0;
    uint64_t uploads = 0;
    uint64_t started_at = 0;
    uint64_t last_report_at = 0;
    uint64_t frames_at_last_report = 0;
    uint64_t draws_at_last_report = 0;
};

}  // namespace

// Named outside this file so that the backend registry can keep it linked.
extern const BackendRegistration null_backend_registration;
// A const at namespace scope has internal linkage by default; the extern declaration above is what
// lets other files name it.
const BackendRegistration null_backend_registration("null", "draws nothing, presents black, counts draws",
                                                    [] { return std::make_unique<NullBackend>(); });

}  // namespace kelvane::gpu
