// Finding the codec module: the first candidate that exists is the one
// loaded, and a module that is missing, not a library or of another build is
// refused with a reason that names it.
#include "movie/codec_module.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/common/temp_folder.h"

namespace {

namespace codecs = kelvane::movie::codecs;
namespace fs = std::filesystem;

class CodecModule : public testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = temp / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    test_support::TempFolder temp{"vesk-codec-module"};
};

TEST_F(CodecModule, TheBuildsModuleLoadsAndMakesSessions) {
    std::string error;
    const codecs::Module* module = codecs::load_module({temp / "absent.so", VESK_CODEC_MODULE}, error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->version, codecs::kInterfaceVersion);
    const std::unique_ptr<codecs::AvcSession> avc = module->make_avc();
    ASSERT_NE(avc, nullptr);
    EXPECT_FALSE(avc->is_open());
    EXPECT_TRUE(avc->open());
    EXPECT_NE(module->make_atrac(), nullptr);
}

// The decoders' registrations ask this before anything is loaded.
TEST_F(CodecModule, PresenceIsAFileLookupThatLoadsNothing) {
    EXPECT_FALSE(codecs::module_present({}));
    EXPECT_FALSE(codecs::module_present({temp / "nowhere" / "libvesk_codecs.so", temp.path()}));
    EXPECT_TRUE(codecs::module_present({temp / "absent.so", VESK_CODEC_MODULE}));
    // A file that is not a library is present; loading it is what fails.
    EXPECT_TRUE(codecs::module_present({write("libvesk_codecs.so", "not a library")}));
}

TEST_F(CodecModule, UnusableModulesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::vector<fs::path> candidates;
        std::string expected;  // the start of the reason
    };
    const fs::path garbage = write("libvesk_codecs.so", "not a library");
    const Case cases[] = {
        {"none exists", {temp / "nowhere" / "libvesk_codecs.so"}, "the codec module libvesk_codecs.so is missing"},
        {"no candidates", {}, "the codec module libvesk_codecs.so is missing"},
        {"not a library", {garbage}, "cannot load the codec module " + garbage.string() + " ("},
        {"a broken module is not passed over", {garbage, VESK_CODEC_MODULE},
         "cannot load the codec module " + garbage.string() + " ("},
        {"another build's", {VESK_OTHER_BUILD_MODULE},
         std::string("the codec module ") + VESK_OTHER_BUILD_MODULE + " is not one of this build"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(codecs::load_module(c.candidates, error), nullptr) << c.what;
        EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << c.what;
    }
}

}  // namespace
