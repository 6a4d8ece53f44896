// The font engine under test: its fallback chosen by the test, its chosen
// font and weight set through the settings, and a fresh engine for every
// test.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/store.h"
#include "font_builder.h"
#include "system/font_engine.h"
#include "tests/common/scoped_process_state.h"

namespace font_test {

class EngineSetup {
public:
    EngineSetup() = default;
    ~EngineSetup() {
        kelvane::fonts::set_fallback_candidates_for_tests(std::nullopt);
        kelvane::fonts::reset_engine_for_tests();
        kelvane::fonts::forget_reported_missing_for_tests();
        env_.set("VESK_FONT", std::nullopt);
        kelvane::settings::reset_store_for_tests();
    }
    EngineSetup(const EngineSetup&) = delete;
    EngineSetup& operator=(const EngineSetup&) = delete;

    // The fallback candidates, text.font (through VESK_FONT) and text.weight
    // for a fresh engine, which loads at once; returns what the load printed.
    std::string use(const std::vector<std::string>& fallbacks, const std::optional<std::string>& font,
                    uint32_t weight = 1) {
        env_.set("VESK_FONT", font);
        kelvane::settings::reset_store_for_tests();
        kelvane::settings::current().weight = weight;
        kelvane::fonts::set_fallback_candidates_for_tests(fallbacks);
        kelvane::fonts::reset_engine_for_tests();
        const test_support::Captured out(std::cout);
        kelvane::fonts::ready();
        return out.str();
    }

private:
    test_support::ScopedEnv env_;
};

class EngineTest : public testing::Test {
protected:
    void SetUp() override { use({kDejaVuSans}, std::nullopt); }

    std::string use(const std::vector<std::string>& fallbacks, const std::optional<std::string>& font,
                    uint32_t weight = 1) {
        return engine.use(fallbacks, font, weight);
    }

    EngineSetup engine;
};

}  // namespace font_test
