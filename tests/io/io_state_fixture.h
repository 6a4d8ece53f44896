// The process-wide I/O state made fresh for each test: no open files, no
// current directory, a memory-stick folder of the test's own, and the sample
// disc when the test asks for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "io/open_files.h"
#include "tests/io/iso_fixture.h"
#include "tests/io/sample_disc.h"

namespace kelvane::test {

class IoStateTest : public testing::Test {
protected:
    void SetUp() override {
        reset();
        io_state().ms_root = ms_root();
        fs::create_directories(ms_root());
    }

    void TearDown() override { reset(); }

    static void reset() {
        IoState& state = io_state();
        state.files.clear();
        state.read_aheads.clear();
        state.cwd.clear();
        state.image.reset();
        state.ms_root.clear();
    }

    void use_sample_disc() { io_state().image = std::make_unique<IsoImage>(sample().image); }

    fs::path ms_root() const { return dir / "ms0"; }

    // The bytes of a file of the sample disc's source tree.
    static Bytes disc_file(const std::string& path) { return read_host_file(sample().tree / path); }
    static Bytes disc_image_bytes() { return read_host_file(sample().image); }

    TempDir dir;
};

}  // namespace kelvane::test
