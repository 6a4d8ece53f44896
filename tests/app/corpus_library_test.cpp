/*
 * Checks that a corpus library is opened only when it loads, has the expected exports, speaks the
 * program's interface version and was generated from the expected executable. The small libraries
 * built beside this test each break one of these conditions, and the refusal message tells which
 * one. An accepted library is then put to work: its register function fills a runtime whose
 * results are compared with an interpreted run, and its dot products must follow the mode byte of
 * the program.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "app/corpus_library.h"
#include "core/allegrex_context.h"
#include "core/linked_corpus.h"
#include "core/runtime.h"
#include "corpus_demo_digest.h"
#include "platform/dynamic_library.h"
#include "tests/app/app_test_support.h"
#include "tests/core/corpus_test_units/corpus_demo_harness.h"

namespace kelvane {
namespace {

// Another executable's digest, well-formed.
constexpr char kOtherDigest[] = "0000000000000000000000000000000000000000000000000000000000000000";

// RTLD_NOLOAD loads nothing: it returns a handle only if the library is already in the process.
// That handle counts as another reference, so it is closed again to leave the count as it was.
bool still_loaded(const std::filesystem::path& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

TEST(CorpusLibrary, AcceptsTheLibraryOfTheExpectedExecutable) {
    struct Case {
        const char* name;
        std::string expected;
    };
    // An empty expected digest switches the comparison off, so the same library is accepted in
    // both cases.
    const Case cases[] = {
        {"same digest", kCorpusDemoSha256},
        {"no digest to compare", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = "untouched";
        const auto library = open_corpus_library(CORPUS_DEMO_LIBRARY, c.expected, message);
        ASSERT_TRUE(library.has_value()) << message;
        EXPECT_EQ(library->path, std::filesystem::path(CORPUS_DEMO_LIBRARY));
        EXPECT_NE(library->register_corpus, nullptr);
        EXPECT_NE(library->handle, nullptr);
        // The message is written on refusal only; on success the caller's text stays as it was.
        EXPECT_EQ(message, "untouched");
    }
}

TEST(CorpusLibrary, RefusesWithTheReasonAndLeavesTheLibraryLoaded) {
    const test::TempFolder temp;
    const std::filesystem::path folder = temp.path();
    const std::filesystem::path not_a_library = folder / "text.so";
    test::write_text(not_a_library, "not a shared object\n");

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string expected;
        std::string message_start;
        std::string message_part;  // somewhere in the message
        bool loads;
    };
    // The last four libraries load and are turned down afterwards, hence loads is true for them.
    // The digest with an extra "0" shows that a matching beginning is not enough, and a null
    // digest is reported as an empty one, "()".
    const Case cases[] = {
        {"missing file", folder / "absent.so", "", "LoadLibrary failed (error ", "absent.so",
         false},
        {"not a shared object", not_a_library, "", "LoadLibrary failed (error ", "text.so", false},
        // The program exports only the context members a corpus calls.
        {"needs an unexported core function", NEEDS_CORE_LIBRARY, "", "LoadLibrary failed (error ",
         "undefined symbol", false},
        {"missing export", MISSING_REGISTER_LIBRARY, "", "not a corpus library", "", true},
        {"other interface version", BAD_ABI_VERSION_LIBRARY, "",
         "built for corpus ABI 2, this program speaks 1", "", true},
        {"other executable", CORPUS_DEMO_LIBRARY, kOtherDigest,
         std::string("generated from another executable (") + kCorpusDemoSha256 + ")", "", true},
        {"digest of a different length", CORPUS_DEMO_LIBRARY, std::string(kCorpusDemoSha256) + "0",
         "generated from another executable (", "", true},
        {"names no executable", NULL_DIGEST_LIBRARY, kCorpusDemoSha256,
         "generated from another executable ()", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        const auto library = open_corpus_library(c.path, c.expected, message);
        EXPECT_FALSE(library.has_value());
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
        // A start that ends in "(" or a blank is followed by text that is not fixed here, such as
        // the loader's reason, and is compared as a prefix only. The other starts are the whole
        // message.
        if (c.message_start.back() != '(' && c.message_start.back() != ' ') {
            EXPECT_EQ(message, c.message_start);
        }
        // An empty message_part is found at position 0, so this check has an effect only in the
        // cases that name a part.
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        EXPECT_EQ(still_loaded(c.path), c.loads);
    }
}

TEST(CorpusLibrary, LoadedCorpusGivesTheInterpretersResults) {
    std::string message;
    const auto library = open_corpus_library(CORPUS_DEMO_LIBRARY, kCorpusDemoSha256, message);
    ASSERT_TRUE(library.has_value()) << message;

    // Without a register function the demo has no corpus functions and is interpreted; this run is
    // the reference for the loaded one.
    corpus_demo::Demo interpreted_demo = corpus_demo::make_demo(nullptr);
    const corpus_demo::Outcome interpreted =
        corpus_demo::run_demo(interpreted_demo, corpus_demo::kStart);
    corpus_demo::Demo loaded_demo = corpus_demo::make_demo(library->register_corpus);
    // The sum is 114 functions. Without this check a library that registered too few could still
    // pass, since the interpreter gives the same results.
    EXPECT_EQ(loaded_demo.runtime->function_count(), 36u + 53u + 22u + 2u + 1u);
    const corpus_demo::Outcome loaded = corpus_demo::run_demo(loaded_demo, corpus_demo::kStart);

    EXPECT_EQ(loaded.stop_reason, "returned");
    EXPECT_EQ(loaded.pc, interpreted.pc);
    corpus_demo::expect_same_machine_state(loaded, interpreted);
    // A fixed number as well, because two runs that are wrong in the same way would still agree
    // with each other.
    EXPECT_EQ(corpus_demo::result_word(loaded, 1), 2550u);
}

// The units of a library reach the program's own AllegrexContext members, so
// the dot-product mode the program selects is the one its dot products use.
TEST(CorpusLibrary, SharesTheProgramsDotProductMode) {
    std::string message;
    ASSERT_TRUE(open_corpus_library(CORPUS_DEMO_LIBRARY, "", message).has_value()) << message;
    std::string error;
    // The exports used below belong to the tests and are not part of what open_corpus_library
    // returns, so they are looked up by name through a handle of their own.
    const platform::LibraryHandle handle = platform::load_library(CORPUS_DEMO_LIBRARY, error);
    ASSERT_NE(handle, nullptr) << error;
    const auto mode_byte = reinterpret_cast<const uint8_t* (*)()>(
        platform::library_symbol(handle, "corpus_test_dot_mode_byte"));
    const auto dot = reinterpret_cast<float (*)(const float*, const float*, uint32_t)>(
        platform::library_symbol(handle, "corpus_test_dot_product"));
    ASSERT_NE(mode_byte, nullptr);
    ASSERT_NE(dot, nullptr);
    // Equal addresses mean one shared byte; a private copy in the library would have its own
    // address and miss the program's changes.
    EXPECT_EQ(mode_byte(), &ambrel::AllegrexContext::vfpu_dot_mode());

    // (1 + 2^-12)(1 + 3 * 2^-12): the PSP truncates to 1 + 2^-10 + 2^-23,
    // the fused chain rounds to 1 + 2^-10 + 2^-22.
    const float a[4] = {1.0f + std::ldexp(1.0f, -12), 0, 0, 0};
    const float b[4] = {1.0f + 3 * std::ldexp(1.0f, -12), 0, 0, 0};
    // The exact product is 1 + 2^-10 + 3 * 2^-24. Floats from 1 to 2 are 2^-23 apart, so it lies
    // 8193.5 steps above 1: truncation gives 8193, and rounding a tie to even gives 8194.
    const float truncated = 1.0f + std::ldexp(1.0f, -10) + std::ldexp(1.0f, -23);
    const float rounded = 1.0f + std::ldexp(1.0f, -10) + std::ldexp(1.0f, -22);
    // A reference, so each assignment below changes the byte that the library reads.
    uint8_t& mode = ambrel::AllegrexContext::vfpu_dot_mode();
    const uint8_t saved = mode;
    struct Case {
        uint8_t mode;
        float expect;
    };
    // Going back to 0 at the end shows that the mode is read at each call and not kept from the
    // first one.
    for (const Case& c : {Case{0, truncated}, Case{1, rounded}, Case{0, truncated}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        mode = c.mode;
        // The two results are one float step apart, so the comparison must be exact;
        // EXPECT_FLOAT_EQ would accept either. EXPECT also lets the loop go on after a failure, so
        // that the saved mode is restored.
        EXPECT_EQ(dot(a, b, 1), c.expect);
        EXPECT_EQ(dot(a, b, 1), ambrel::AllegrexContext::vfpu_dot_prefixed(a, b, 1));
    }
    mode = saved;
}

// The corpus linked into this program is the empty one: calling its register function is allowed
// and adds no functions.
TEST(LinkedCorpus, EmptyCorpusRegistersNothing) {
    ambrel::Runtime runtime(0x2000000);
    ambrel::register_generated_functions(runtime);
    EXPECT_EQ(runtime.function_count(), 0u);
    EXPECT_STREQ(ambrel::generated_corpus_source_sha256(), "");
}

}  // namespace
}  // namespace kelvane
