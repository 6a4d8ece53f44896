// The media module over a real kernel and runtime: its registration with the
// shell and backend the environment picks, kit guest programs run under the
// interpreter until the input script quits, and handlers called directly
// from a prepared context. A recording backend and shell registered here
// show what the handlers hand them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/ge/backend.h"
#include "media/bootstrap.h"
#include "media/media_state.h"
#include "host/shell_registry.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/stub_shell.h"
#include "tests/kernel/kernel_fixture.h"

namespace media_test {

using namespace kernel_test;

// What the recording backend and shell were asked to do, in order.
struct Record {
    std::vector<std::string> calls;
    // Draws are only counted and leave no entry in calls, so a test that compares calls in order
    // sees list starts, transfers and frames without a line for each draw.
    uint64_t draws = 0;
    uint64_t frames = 0;
    // One entry for each present, in step with the "present" lines in calls; nullopt where the
    // caller gave no deadline.
    std::vector<std::optional<std::chrono::steady_clock::time_point>> deadlines;
    bool open = true;
    bool window = false;
    kelvane::host::PadState pad;
};

// The registry's factories create the backend and the shell, so a test holds no pointer to either
// and reaches what they saw through this one static object. It is reset by assignment, so a
// reference taken earlier in a test stays valid.
inline Record& record() {
    static Record r;
    return r;
}

class RecordingBackend final : public kelvane::gpu::GeBackend {
public:
    bool initialize(const kelvane::gpu::BackendContext&, std::string&) override { return true; }
    void shutdown() override {}
    void end_frame() override { record().calls.push_back("end_frame"); }
    void begin_display_list() override { record().calls.push_back("begin_display_list"); }
    void submit(const kelvane::gpu::DrawCall&, const ambrel::GuestMemory&) override { ++record().draws; }
    void block_transfer(const kelvane::gpu::BlockTransfer&, ambrel::GuestMemory&) override {
        record().calls.push_back("block_transfer");
    }
    void write_back_frame(ambrel::GuestMemory&) override { record().calls.push_back("write_back_frame"); }
    void read_back_framebuffer(uint32_t, ambrel::GuestMemory&) override {}
    // The reason becomes part of the entry, so a test can match one cause in full, as in
    // "write_back_depth signal 0x7", or count them all by the prefix.
    bool write_back_depth(uint32_t, uint32_t, uint32_t, ambrel::GuestMemory&, const char* reason) override {
        record().calls.push_back(std::string("write_back_depth ") + reason);
        return true;
    }
    // Numbers are written in decimal: address 0x04000000 with a 480 by 272 image and stride 512 is
    // recorded as "upload_frame 67108864 480x272 512".
    void upload_frame(uint32_t address, const uint8_t*, uint32_t width, uint32_t height, uint32_t stride) override {
        record().calls.push_back("upload_frame " + std::to_string(address) + " " + std::to_string(width) + "x" +
                                 std::to_string(height) + " " + std::to_string(stride));
    }
    // A frame counts as presented when its image is asked for, whether or not the shell then shows
    // it. The image returned is empty.
    kelvane::gpu::PresentedImage display_image(uint32_t address) override {
        ++record().frames;
        record().calls.push_back("display_image " + std::to_string(address));
        return {};
    }
    bool capture_frame(const std::string& path) override {
        record().calls.push_back("capture_frame " + path);
        return true;
    }
    uint64_t draws_submitted() const override { return record().draws; }
    uint64_t frames_presented() const override { return record().frames; }
};

class RecordingShell final : public test_support::StubShell {
public:
    const char* name() override { return "recording"; }
    bool has_window() override { return record().window; }
    bool pump_events() override { return record().open; }
    kelvane::host::PadState pad() override { return record().pad; }
    bool present(const kelvane::gpu::PresentedImage&, uint32_t address,
                 std::optional<std::chrono::steady_clock::time_point> deadline) override {
        record().calls.push_back("present " + std::to_string(address));
        record().deadlines.push_back(deadline);
        return true;
    }
};

// As an inline variable this is one object however many test files include the header, so the name
// is registered once.
inline const kelvane::gpu::BackendRegistration kRecordingBackend(
    "recording", "records what it is given", [] { return std::make_unique<RecordingBackend>(); });
inline const kelvane::host::ShellRegistration kRecordingShell(
    "recording", "records what it is given",
    [] { return std::unique_ptr<kelvane::host::Shell>(std::make_unique<RecordingShell>()); });

// A test calls register_media first, because run_program and call both look handlers up in the
// registrar that it fills.
class MediaTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The media state is global to the process, so it is cleared on both sides of a test: here
        // once the kernel fixture is up, and in TearDown before that fixture goes.
        kelvane::reset_media_for_tests();
        record() = Record{};
        add_builtin_nids(r());
        registrar = std::make_unique<kelvane::HleRegistrar>(r());
    }

    void TearDown() override {
        kelvane::reset_media_for_tests();
        KernelTest::TearDown();
    }

    // The registration, with the shell and backend the environment names.
    void register_media(const std::string& backend, const std::string& shell,
                        const std::string& script = "") {
        // The environment has to be complete before the registration below, which picks the shell
        // and backend from it. Variables a test does not ask for are set to nullopt, so that
        // values from the caller's environment do not steer the run.
        env.set("VESK_GE_BACKEND", backend);
        env.set("VESK_SHELL", shell);
        env.set("VESK_NO_RENDER", std::nullopt);
        env.set("VESK_INPUT_SCRIPT", script.empty() ? std::nullopt : std::optional<std::string>(script));
        env.set("VESK_INPUT_LIVE", std::nullopt);
        // The qualified name reaches the module's own function; unqualified, it would find this
        // member, which hides it.
        kelvane::register_media(*registrar);
    }

    // Runs a kit guest program, whose imports must all be bound, until the
    // runtime stops; returns the stop reason.
    std::string run_program(const std::string& program) {
        const LoadedProgram loaded = load_program(program);
        symbols = guest_kit::SymbolMap::load(program);
        for (const ambrel::PspImport& import : loaded.image.scan_imports(r().memory, loaded.info)) {
            // These are EXPECTs, so one run reports every unbound import; ASSERT would not compile
            // in a function that returns a string.
            EXPECT_TRUE(registrar->bound(import.module, import.nid))
                << import.module << " " << ambrel::hex32(import.nid);
            EXPECT_TRUE(r().register_import_stub(import.stub_address, import.module, import.nid));
        }
        // Starting the loader thread comes before the run, which takes its first address from the
        // context's pc.
        k().start_loader_thread(ctx(), loaded.image.runtime_entry(guest_kit::kLoadBase));
        r().run(ctx().pc, 50'000'000);
        return r().stop_reason();
    }

    // The index counts 32-bit words, so index 33 reads 132 bytes past the symbol. The symbols are
    // those of the last run_program, which must come first.
    uint32_t word(const std::string& symbol, uint32_t index = 0) const {
        return runtime->memory.load32(symbols.address(symbol) + 4 * index);
    }

    // A bound handler called from the live context; returns v0.
    uint32_t call(const std::string& module, const std::string& function, std::vector<uint32_t> args = {}) {
        // The handler runs directly, with no guest code around it: argument i goes into the
        // register i places after a0, and none goes on the guest stack. The result is read through
        // ctx() again afterwards, so it comes from the context that is live by then.
        const ambrel::HleHandler handler = registrar->bound_function(module, nid_of(module, function));
        EXPECT_TRUE(static_cast<bool>(handler)) << function;
        ambrel::AllegrexContext& c = call_from(return_of(1));
        for (size_t i = 0; i < args.size(); ++i) {
            c.gpr[kA0 + i] = args[i];
        }
        handler(r(), c);
        return ctx().gpr[kV0];
    }

    // A member and not a local of register_media, so the variables last through the test body,
    // which can set more of them after the registration.
    test_support::ScopedEnv env;
    std::unique_ptr<kelvane::HleRegistrar> registrar;
    guest_kit::SymbolMap symbols;
};

}  // namespace media_test
