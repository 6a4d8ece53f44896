// The system installation on a guest program: imports bound to the modules'
// handlers or to logging stubs, the summary lines, the boot path and the
// loader thread, and the program then running on what was bound.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include <unistd.h>

#include <gmock/gmock.h>

#include "app/module_table.h"
#include "config/game_profile.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "core/runtime_hooks.h"
#include "io/open_files.h"
#include "kernel/install_system.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel_fixture.h"
#include "tests/guest/guest_program.h"

namespace kernel_test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr uint32_t kGetThreadIdNid = 0x293B45B8;

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What the game layer found bound when its registration ran.
struct GameLayerView {
    bool ran = false;
    bool thread_manager_bound = false;
    bool file_system_bound = false;
};
GameLayerView game_layer_view;

void game_layer_registration(kelvane::HleRegistrar& registrar) {
    game_layer_view.ran = true;
    game_layer_view.thread_manager_bound = registrar.bound("ThreadManForUser", kGetThreadIdNid);
    game_layer_view.file_system_bound = registrar.bound("IoFileMgrForUser", 0x109F50BC);
    // It runs after every module, so its handler is the one that stays.
    registrar.bind("ThreadManForUser", kGetThreadIdNid, [](ambrel::Runtime&, ambrel::AllegrexContext& c) {
        kelvane::kernel().finish(c, 0x1234);
    });
}

class InstallSystem : public testing::Test {
protected:
    void SetUp() override {
        ambrel::set_runtime_starvation_hook(nullptr, 0);
        kelvane::kernel() = kelvane::Kernel();
        runtime = std::make_unique<ambrel::Runtime>(kRamSize);
        add_builtin_nids(*runtime);
        runtime->nids().add("kelvaneDemo", 0x0000BEE1, "demoNamed");
        image.emplace(ambrel::Elf32Image::from_file(guest_kit::program_file("install_demo.elf")));
        symbols.emplace(guest_kit::SymbolMap::load("install_demo"));
        image->load_and_relocate(runtime->memory, guest_kit::kLoadBase);

        // One folder per process: CTest runs the cases side by side.
        stick = std::filesystem::temp_directory_path() /
                ("kelvane_install_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(memory_stick());
        paths.memory_stick = memory_stick();

        kelvane::set_active_variant(nullptr);
        saved_game_layer = kelvane::mutable_game_for_tests().register_extra_hle;
        kelvane::mutable_game_for_tests().register_extra_hle = &game_layer_registration;
        game_layer_view = GameLayerView{};
    }

    void TearDown() override {
        kelvane::mutable_game_for_tests().register_extra_hle = saved_game_layer;
        unsetenv("VESK_STRICT_HLE");
        unsetenv("VESK_LIST_STUBS");
        kelvane::kernel() = kelvane::Kernel();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
        ambrel::set_runtime_missing_function_hook(nullptr);
        ambrel::set_runtime_unsupported_hook(nullptr);
        std::filesystem::remove_all(stick);
    }

    std::filesystem::path memory_stick() const { return kelvane::memory_stick_directory(stick); }

    struct Output {
        std::string out;
        std::string err;
    };

    Output install() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        kelvane::install_system(*runtime, *image, paths, kelvane::module_table());
        Output output;
        output.out = testing::internal::GetCapturedStdout();
        output.err = testing::internal::GetCapturedStderr();
        return output;
    }

    // The count of handlers the modules register on their own.
    size_t modules_implemented() {
        ambrel::Runtime other(kRamSize);
        add_builtin_nids(other);
        kelvane::HleRegistrar registrar(other);
        kelvane::register_modules(registrar, paths, kelvane::module_table());
        return registrar.implemented();
    }

    uint32_t result(uint32_t index) {
        return runtime->memory.load32(symbols->address("results") + 4 * index);
    }

    std::unique_ptr<ambrel::Runtime> runtime;
    std::optional<ambrel::Elf32Image> image;
    std::optional<guest_kit::SymbolMap> symbols;
    std::filesystem::path stick;
    kelvane::ProfilePaths paths;
    kelvane::RegisterExtraHleFunction saved_game_layer = nullptr;
};

TEST_F(InstallSystem, BindsHandlersAndLoggingStubsAndStartsTheLoader) {
    const size_t implemented = modules_implemented();
    const Output output = install();
    EXPECT_THAT(output.out, HasSubstr("Import stubs: 6 bound for interpretation\n"));
    EXPECT_THAT(output.out, HasSubstr("HLE imports: 6 in the executable, 3 served by handlers, 3 by logging "
                                      "stubs; " + std::to_string(implemented) + " functions implemented\n"));
    EXPECT_THAT(output.out, Not(HasSubstr("Unimplemented imports")));
    EXPECT_TRUE(game_layer_view.ran);
    EXPECT_TRUE(game_layer_view.thread_manager_bound);
    EXPECT_TRUE(game_layer_view.file_system_bound);

    // The kernel is installed with the module's gp, and the loader thread
    // runs at the entry with the boot path as its argument.
    kelvane::Kernel& k = kelvane::kernel();
    const std::optional<ambrel::PspModuleInfo> info =
        image->find_module_info(runtime->memory, guest_kit::kLoadBase);
    EXPECT_EQ(k.runtime, runtime.get());
    EXPECT_EQ(k.module_gp, info->gp);
    const kelvane::Thread* loader = k.find_thread(k.current_thread);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->name, kelvane::kLoaderThreadName);
    ambrel::AllegrexContext& ctx = runtime->cpu();
    EXPECT_EQ(ctx.pc, image->runtime_entry(guest_kit::kLoadBase));
    EXPECT_EQ(ctx.gpr[kA0], 33u);
    EXPECT_EQ(ctx.gpr[kA1], kelvane::kBootPathAddress);
    EXPECT_EQ(runtime->memory.read_c_string(kelvane::kBootPathAddress, 64),
              "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    EXPECT_EQ(runtime->memory.load8(kelvane::kBootPathAddress + 32), 0);

    testing::internal::CaptureStderr();
    runtime->run(ctx.pc, 100'000'000);
    const std::string stubs = testing::internal::GetCapturedStderr();
    // The loader ends after its last call, which leaves nothing to run.
    EXPECT_THAT(runtime->stop_reason(), HasSubstr("PSP scheduler deadlock: no runnable thread"));
    EXPECT_EQ(runtime->memory.load32(symbols->address("done")), 1u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(result(i), 0u) << i;
    }
    EXPECT_EQ(result(5), 0x1234u);
    EXPECT_EQ(result(6), 0u);

    // Each stub speaks on its first call only.
    const std::regex named(
        "\\[hle-stub\\] kelvaneDemo::demoNamed a0=0x00000001 a1=0x00000002 a2=0x00000003 "
        "a3=0x00000004 ra=0x0880[0-9A-F]{4}\n");
    EXPECT_TRUE(std::regex_search(stubs, named)) << stubs;
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = stubs.find(text); at != std::string::npos; at = stubs.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("[hle-stub] kelvaneDemo::demoNamed "), 1u);
    EXPECT_EQ(count("[hle-stub] kelvaneDemo::0x0000BEE2 "), 1u);
    EXPECT_EQ(count("[hle-stub] kelvaneAlpha::0x00A1FA00 "), 1u);
    EXPECT_EQ(count("[hle-stub]"), 3u);
}

TEST_F(InstallSystem, ListsTheUnimplementedImportsSorted) {
    setenv("VESK_LIST_STUBS", "1", 1);
    const Output output = install();
    EXPECT_THAT(output.out, HasSubstr("Unimplemented imports: 3 of 6\n"
                                      "  kelvaneAlpha (1)\n"
                                      "    0x00A1FA00\n"
                                      "  kelvaneDemo (2)\n"
                                      "    0x0000BEE2\n"
                                      "    demoNamed\n"));
}

TEST_F(InstallSystem, StrictModeLeavesUnimplementedImportsUnbound) {
    setenv("VESK_STRICT_HLE", "1", 1);
    const size_t implemented = modules_implemented();
    const Output output = install();
    EXPECT_THAT(output.out, HasSubstr("HLE imports: 6 in the executable, 3 served by handlers, 3 unserved "
                                      "(strict mode); " + std::to_string(implemented) + " functions implemented\n"));
    runtime->run(runtime->cpu().pc, 100'000'000);
    EXPECT_EQ(runtime->stop_reason(), "Missing HLE import kelvaneDemo::demoNamed");
    EXPECT_EQ(result(0), 0u);
}

TEST_F(InstallSystem, NoInterpretationLineWhenTheCorpusHasAThunkAtEveryStub) {
    const std::optional<ambrel::PspModuleInfo> info =
        image->find_module_info(runtime->memory, guest_kit::kLoadBase);
    for (const ambrel::PspImport& import : image->scan_imports(runtime->memory, *info)) {
        runtime->register_function(
            import.stub_address, [](ambrel::CorpusRuntime&, ambrel::AllegrexContext&) {}, "thunk");
    }
    const Output output = install();
    EXPECT_THAT(output.out, Not(HasSubstr("Import stubs:")));
    EXPECT_THAT(output.out, HasSubstr("HLE imports: 6 in the executable, "));
}

TEST_F(InstallSystem, RefusesAnExecutableWithoutModuleInfo) {
    // The section renamed, so nothing names the record.
    std::vector<uint8_t> bytes = file_bytes(guest_kit::program_file("install_demo.elf"));
    const std::string name = ".sceModuleInfo";
    size_t renamed = 0;
    for (auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
         at != bytes.end(); at = std::search(at + 1, bytes.end(), name.begin(), name.end())) {
        *(at + static_cast<long>(name.size()) - 1) = 'X';
        ++renamed;
    }
    ASSERT_GT(renamed, 0u);
    image.emplace(ambrel::Elf32Image::from_bytes(std::move(bytes), "no_module_info.elf"));
    try {
        install();
        ADD_FAILURE() << "installed without module info";
    } catch (const ambrel::Error& error) {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(error.what(), "PSP module info not found in executable");
    }
    EXPECT_EQ(kelvane::kernel().runtime, nullptr);
}

TEST(MemoryStickDirectory, IsTheDirectorysMs0) {
    EXPECT_EQ(kelvane::memory_stick_directory("/data/game"), std::filesystem::path("/data/game/ms0"));
}

}  // namespace
}  // namespace kernel_test
