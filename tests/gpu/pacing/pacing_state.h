// The pacing module's process-wide state, set for one test and put back to
// the start-up values afterwards: no period source and the vblanks per guest
// frame the test names.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gpu/pacing/pacing.h"

namespace kelvane::gpu::pacing::test {

class PacingState : public ::testing::Test {
protected:
    void TearDown() override { restore(); }

    static void restore() {
        set_vblank_period_source({});
        set_game_frame_vblanks(1);
    }

    // No period source, `vblanks` vblanks per guest frame.
    static void use(int vblanks) {
        restore();
        set_game_frame_vblanks(vblanks);
    }
};

// Names the cases of a suite run once per vblank count ("1PerFrame").
inline std::string vblanks_name(const ::testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "PerFrame";
}

}  // namespace kelvane::gpu::pacing::test
