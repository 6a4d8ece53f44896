/*
 * Checks how HLE extension modules add functions to a runtime and what they report. A module is a
 * name, a version, a description and a registration function that fills a registry; install turns
 * a list of them into bindings while capturing the printed text. Calls then go through the
 * runtime's import path, where v0 and the shared trace show which handlers ran and in what order.
 * The last two tests leave installation aside and cover the calls an extension can make: queuing
 * guest calls and attaching file filters.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "io/hle_extension_files.h"
#include "kernel/hle_extension.h"
#include "kernel/registrar.h"
#include "kernel_fixture.h"

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;
using kelvane::HleExtensionModule;
using kelvane::HleExtensionReport;
using kelvane::HleHandler;
using kelvane::HleRegistrar;
namespace ext = kelvane::hle_extension;

constexpr const char* kLib = "kelvaneExtTest";
// SetUp binds this NID to a handler that sets v0 to 1, so a result of 1 means the program's own
// handler was reached.
constexpr uint32_t kBuiltinNid = 0x11110001;
// Nothing is bound to this NID before a module claims it, so modules can fill it in without
// overriding anything.
constexpr uint32_t kFreeNid = 0x22220002;
// The built-in name table knows this NID under ThreadManForUser, which lets a function without a
// name of its own still get one.
constexpr uint32_t kCreateThreadNid = 0x446D8DE6;

// Who ran, in order, across the handlers of one call.
std::vector<std::string> trace;

// Ends the chain: it records who ran and sets v0 without calling on. The lambda keeps the bare
// pointer, so who must outlive the handler, as string literals do.
HleHandler marking(const char* who, uint32_t mark) {
    return [who, mark](Runtime&, AllegrexContext& context) {
        trace.push_back(who);
        context.gpr[kernel_test::kV0] = mark;
    };
}

// Records itself before calling next, so the trace lists the outermost wrapper first. It leaves v0
// alone, so the result comes from whatever lies behind it.
ext::PassOnHandler passing(const char* who) {
    return [who](Runtime& runtime, AllegrexContext& context, const HleHandler& next) {
        trace.push_back(who);
        next(runtime, context);
    };
}

ext::Function plain(uint32_t nid, const char* who, uint32_t mark, bool overrides = false) {
    ext::Function function;
    function.library = kLib;
    function.nid = nid;
    function.handler = marking(who, mark);
    function.overrides_builtin = overrides;
    return function;
}

// Fills in only pass_on_handler, leaving the plain handler empty and the override mark at its
// default.
ext::Function pass_on(uint32_t nid, const char* who) {
    ext::Function function;
    function.library = kLib;
    function.nid = nid;
    function.pass_on_handler = passing(who);
    return function;
}

// These functions stand in for the modules' registration functions: the installation hands each
// one a registry, and each adds a single function to it.
void plain_builtin(ext::Registry& r) { r.functions.push_back(plain(kBuiltinNid, "A", 10)); }
void override_builtin(ext::Registry& r) {
    r.functions.push_back(plain(kBuiltinNid, "B", 20, true));
}
void plain_free_a(ext::Registry& r) { r.functions.push_back(plain(kFreeNid, "A", 10)); }
// Marked as an override although this NID has no built-in, to show that the mark does not let a
// later module displace an earlier one.
void plain_free_b(ext::Registry& r) { r.functions.push_back(plain(kFreeNid, "B", 20, true)); }
void wrap_free(ext::Registry& r) { r.functions.push_back(pass_on(kFreeNid, "W")); }
void wrap_builtin_first(ext::Registry& r) { r.functions.push_back(pass_on(kBuiltinNid, "W1")); }
void wrap_builtin_second(ext::Registry& r) { r.functions.push_back(pass_on(kBuiltinNid, "W2")); }
void named_function(ext::Registry& r) {
    ext::Function function = plain(kFreeNid, "N", 1);
    function.name = "kelvaneNamedExtra";
    r.functions.push_back(function);
}
// Has no name of its own; the library is changed so that library and NID together match an entry
// in the name table.
void table_named(ext::Registry& r) {
    ext::Function function = plain(kCreateThreadNid, "T", 1);
    function.library = "ThreadManForUser";
    r.functions.push_back(function);
}
void without_library(ext::Registry& r) {
    ext::Function function = plain(kFreeNid, "X", 1);
    function.library.clear();
    r.functions.push_back(function);
}
// Sets neither a plain nor a pass-on handler, so there is nothing to bind.
void without_handler(ext::Registry& r) {
    ext::Function function;
    function.library = kLib;
    function.nid = 0xABCDEF01;
    r.functions.push_back(function);
}

class HleExtension : public kernel_test::KernelTest {
protected:
    // The switch is cleared so that a value from the outer environment can't disable the modules.
    // The trace is a global and would otherwise still hold the entries of the previous test.
    void SetUp() override {
        KernelTest::SetUp();
        unsetenv("VESK_NO_HLE_EXTENSIONS");
        trace.clear();
        registrar = std::make_unique<HleRegistrar>(r());
        registrar->bind(kLib, kBuiltinNid, marking("program", 1));
    }

    void TearDown() override {
        unsetenv("VESK_NO_HLE_EXTENSIONS");
        // The registrar was built on the runtime, so it goes before the base class is torn down
        // and can't outlive it.
        registrar.reset();
        KernelTest::TearDown();
    }

    // Installs the modules and keeps what the installation printed.
    HleExtensionReport install(std::vector<HleExtensionModule> modules) {
        testing::internal::CaptureStdout();
        HleExtensionReport report;
        try {
            report = kelvane::install_hle_extensions(r(), *registrar, modules);
        } catch (...) {
            // gtest allows only one stdout capture at a time. Without ending it here, an
            // installation that throws would leave it open and the next install in the same test
            // would abort.
            printed = testing::internal::GetCapturedStdout();
            throw;
        }
        printed = testing::internal::GetCapturedStdout();
        return report;
    }

    // v0 after a call of the pair; 0xDEAD when nothing set it.
    uint32_t call(const std::string& library, uint32_t nid) {
        // Marks v0 before the call, so that a handler returning 0 can be told from one that never
        // set it.
        ctx().gpr[kernel_test::kV0] = 0xDEAD;
        r().invoke_import(library, nid, ctx());
        return ctx().gpr[kernel_test::kV0];
    }

    std::unique_ptr<HleRegistrar> registrar;
    std::string printed;
};

// This test program links no modules, so the linked list is empty and the report keeps its empty
// state.
TEST_F(HleExtension, NoLinkedModulePrintsNothingAndReportsNothing) {
    EXPECT_TRUE(kelvane::linked_hle_extensions().empty());
    testing::internal::CaptureStdout();
    const HleExtensionReport report = kelvane::install_linked_hle_extensions(r(), *registrar);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(report.ignored);
    EXPECT_EQ(report.module_count, 0u);
    EXPECT_TRUE(report.modules.empty());
    EXPECT_TRUE(report.bindings.empty());
    EXPECT_TRUE(report.skips.empty());
}

TEST_F(HleExtension, PlainHandlersBindSkipOrOverride) {
    struct Case {
        const char* title;
        std::vector<HleExtensionModule> modules;
        uint32_t nid;
        uint32_t expected_v0;
        std::string expected_output;
    };
    const std::vector<Case> cases = {
        {"a built-in without the override mark stays",
         {{"alpha", "", "first", plain_builtin}},
         kBuiltinNid,
         1,
         "HLE extension: alpha (first)\n"
         "HLE extensions: 0 functions (0 overriding built-ins, 1 not used) from alpha\n"
         "[hle-extension] kelvaneExtTest::0x11110001 from alpha not used: implemented by the "
         "program; not marked as an override\n"},
        {"a marked override replaces the built-in",
         {{"beta", "v2", "second", override_builtin}},
         kBuiltinNid,
         20,
         "HLE extension: beta v2 (second)\n"
         "HLE extensions: 1 function (1 overriding built-ins) from beta\n"
         "[hle-extension] kelvaneExtTest::0x11110001 is beta's, overriding the built-in\n"},
        {"the first of two modules keeps the pair, even against an override mark",
         {{"alpha", "", "first", plain_free_a}, {"beta", "", "second", plain_free_b}},
         kFreeNid,
         10,
         "HLE extension: alpha (first)\n"
         "HLE extension: beta (second)\n"
         "HLE extensions: 1 function (0 overriding built-ins) from alpha\n"
         "HLE extensions: 0 functions (0 overriding built-ins, 1 not used) from beta\n"
         "[hle-extension] kelvaneExtTest::0x22220002 from beta not used: already provided by "
         "alpha\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case starts from a freshly built registrar; otherwise the bindings of one case
        // would still be in place for the next.
        SetUp();
        install(c.modules);
        EXPECT_EQ(printed, c.expected_output);
        EXPECT_EQ(call(kLib, c.nid), c.expected_v0);
        TearDown();
    }
}

TEST_F(HleExtension, OverrideIsReportedAndListedAmongImports) {
    const HleExtensionReport report = install({{"alpha", "", "first", plain_free_a},
                                               {"beta", "", "second", override_builtin}});
    ASSERT_EQ(report.bindings.size(), 2u);
    EXPECT_FALSE(report.bindings[0].overrides);
    EXPECT_TRUE(report.bindings[1].overrides);
    ASSERT_EQ(report.modules.size(), 2u);
    EXPECT_EQ(report.modules[1].overriding, 1u);

    // Four imports give two lines: the repeated NID is listed once and 0x33333333, which no module
    // serves, is left out. The lines follow the NIDs, so beta's 0x11110001 comes before alpha's
    // 0x22220002 although alpha was installed first.
    std::vector<ambrel::PspImport> imports(4);
    imports[0].module = kLib;
    imports[0].nid = kFreeNid;
    imports[1] = imports[0];
    imports[2].module = kLib;
    imports[2].nid = kBuiltinNid;
    imports[3].module = kLib;
    imports[3].nid = 0x33333333;
    std::ostringstream out;
    kelvane::print_hle_extension_imports(out, report, imports);
    EXPECT_EQ(out.str(),
              "Imports served by HLE extensions: 2\n"
              "    kelvaneExtTest::0x11110001  beta (overrides the built-in)\n"
              "    kelvaneExtTest::0x22220002  alpha (fills in)\n");
}

TEST_F(HleExtension, PassOnWithNothingBehindLogsOnceAndReturnsZero) {
    const HleExtensionReport report = install({{"wrapper", "", "wraps", wrap_free}});
    ASSERT_EQ(report.bindings.size(), 1u);
    EXPECT_EQ(report.bindings[0].passes_to, "nothing (a logging stub's behaviour)");
    EXPECT_FALSE(report.bindings[0].overrides);
    EXPECT_NE(printed.find("[hle-extension] kelvaneExtTest::0x22220002 is wrapper's, passing "
                           "what it does not handle to nothing (a logging stub's behaviour)\n"),
              std::string::npos);

    testing::internal::CaptureStderr();
    // The wrapper passes on to a fallback that sets v0 to 0, replacing the 0xDEAD that call put
    // there. The second call gives the same result without a second message.
    EXPECT_EQ(call(kLib, kFreeNid), 0u);
    EXPECT_EQ(call(kLib, kFreeNid), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hle-extension] kelvaneExtTest::0x22220002 passed on with nothing behind it\n");
    // Only the message is limited to once; the wrapper itself runs on both calls.
    EXPECT_EQ(trace, (std::vector<std::string>{"W", "W"}));
}

TEST_F(HleExtension, PassOnHandlersChainOverTheProgramsHandler) {
    // Unlike plain handlers, where the first module keeps the pair, pass-on handlers stack: each
    // later one wraps what is already bound.
    const HleExtensionReport report = install(
        {{"first", "", "one", wrap_builtin_first}, {"second", "", "two", wrap_builtin_second}});
    ASSERT_EQ(report.bindings.size(), 2u);
    EXPECT_EQ(report.bindings[0].passes_to, "the built-in");
    EXPECT_EQ(report.bindings[1].passes_to, "first");
    // Wrapping a built-in counts as overriding it, even though pass_on never sets the override
    // mark.
    EXPECT_TRUE(report.bindings[1].overrides);
    // A lookup gives the outermost module, the one an import reaches first.
    EXPECT_EQ(report.find(kLib, kBuiltinNid)->module, "second");

    // The call goes through W2 and W1 to the program's handler, whose 1 comes back unchanged
    // because neither wrapper touches v0.
    EXPECT_EQ(call(kLib, kBuiltinNid), 1u);
    EXPECT_EQ(trace, (std::vector<std::string>{"W2", "W1", "program"}));
}

TEST_F(HleExtension, IgnoredWhenTheSwitchIsSet) {
    // Has to come after SetUp, which clears the variable.
    setenv("VESK_NO_HLE_EXTENSIONS", "1", 1);
    const HleExtensionReport report = install({{"beta", "", "second", override_builtin}});
    EXPECT_EQ(printed,
              "HLE extension: beta (second)\n"
              "HLE extensions: 1 module linked, ignored (VESK_NO_HLE_EXTENSIONS)\n");
    // The module is still announced and counted, but nothing is bound, so the call below reaches
    // the built-in despite the module's override mark.
    EXPECT_TRUE(report.ignored);
    EXPECT_EQ(report.module_count, 1u);
    EXPECT_TRUE(report.bindings.empty());
    EXPECT_EQ(call(kLib, kBuiltinNid), 1u);
}

TEST_F(HleExtension, NamesComeFromTheFunctionTheTableOrTheNid) {
    const HleExtensionReport report =
        install({{"named", "", "n", named_function}, {"table", "", "t", table_named}});
    // The first binding takes the name its function carries; the second has none and gets the
    // table's name for its library and NID.
    ASSERT_EQ(report.bindings.size(), 2u);
    EXPECT_EQ(report.bindings[0].name, "kelvaneNamedExtra");
    // Later labels of this NID use the module's name for it.
    EXPECT_EQ(r().nids().resolve(kLib, kFreeNid), std::optional<std::string>("kelvaneNamedExtra"));
    EXPECT_EQ(report.bindings[1].name, "sceKernelCreateThread");
}

// Each message names the module at fault, and the second also gives the library and NID, since
// those are known when only the handler is missing.
TEST_F(HleExtension, MalformedFunctionsStopTheInstallation) {
    struct Case {
        HleExtensionModule module;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"broken", "", "b", without_library},
         "HLE extension broken added a function without a library"},
        {{"broken", "", "b", without_handler},
         "HLE extension broken added kelvaneExtTest 0xABCDEF01 without a handler"},
    };
    for (const Case& c : cases) {
        try {
            install({c.module});
            // Reached only when install returns normally; without it, a missing error would pass
            // unnoticed.
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const ambrel::Error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST_F(HleExtension, GuestCallsTakeAtMostEightArguments) {
    const std::array<uint32_t, 9> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    try {
        ext::queue_guest_call(0x08900000, nine, nullptr);
        ADD_FAILURE() << "nine arguments accepted";
    } catch (const ambrel::Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "A call into the game takes at most 8 arguments, not 9");
    }
    // The argument count is checked before anything is queued, so the refused call leaves no
    // partial entry behind.
    EXPECT_TRUE(k().pending_interrupts.empty());
    EXPECT_THROW(ext::call_guest(ctx(), 0x08900000, nine, nullptr), ambrel::Error);

    // A view of the first eight of the nine values, exactly the limit, so the call is accepted.
    const std::span<const uint32_t> eight(nine.data(), 8);
    ext::queue_guest_call(0x08900000, eight, nullptr);
    ASSERT_EQ(k().pending_interrupts.size(), 1u);
    const kelvane::InterruptCall& queued = k().pending_interrupts.back();
    EXPECT_EQ(queued.handler, 0x08900000u);
    EXPECT_EQ(queued.arg_count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(queued.args[i], i + 1);
    }

    // Two arguments fill the first two slots and the other six are zero. The count is what tells
    // real arguments from that filler.
    const kelvane::GuestCallArguments two =
        kelvane::guest_call_arguments(std::span<const uint32_t>(nine.data(), 2));
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(two.args, (std::array<uint32_t, 8>{1, 2, 0, 0, 0, 0, 0, 0}));
}

TEST_F(HleExtension, FiltersAttachOnlyToOpenFilesAndServeTheirSize) {
    // A minimal filter whose size of 77 differs from the 5 of the file below, so the size reported
    // shows which of the two is in force.
    class Sized : public ext::FileFilter {
    public:
        uint64_t size() override { return 77; }
        uint64_t read(uint64_t, uint8_t*, uint64_t) override { return 0; }
    };
    const auto filter = std::make_shared<Sized>();
    // No file is open under this descriptor: attaching reports failure instead of throwing, and
    // the read below returns 0 bytes.
    EXPECT_FALSE(ext::set_file_filter(0x7FFF, filter));
    std::array<uint8_t, 4> buffer{};
    EXPECT_EQ(ext::read_open_file(0x7FFF, 0, buffer), 0u);

    kelvane::OpenFile directory;
    directory.kind = kelvane::OpenFileKind::directory;
    const uint32_t dir_fd = kelvane::add_open_file(std::move(directory));
    // An open descriptor is not enough: one that stands for a directory is refused too.
    EXPECT_FALSE(ext::set_file_filter(dir_fd, filter));

    kelvane::OpenFile file;
    file.kind = kelvane::OpenFileKind::disc;
    file.size = 5;
    const uint32_t fd = kelvane::add_open_file(std::move(file));
    ASSERT_TRUE(ext::set_file_filter(fd, filter));
    EXPECT_EQ(kelvane::find_open_file(fd)->size, 77u);
    // One reference is the test's and the other belongs to the open file, so the two refused
    // attachments above kept none.
    EXPECT_EQ(filter.use_count(), 2);
    // A null filter detaches the current one: the file's own size of 5 returns and the extra
    // reference is dropped.
    ASSERT_TRUE(ext::set_file_filter(fd, nullptr));
    EXPECT_EQ(kelvane::find_open_file(fd)->size, 5u);
    EXPECT_EQ(filter.use_count(), 1);

    // Both descriptors were added through a free function rather than the fixture, so the test
    // closes them itself to keep them from staying open for later tests.
    kelvane::close_guest_file(fd);
    kelvane::close_guest_file(dir_fd);
}

}  // namespace
