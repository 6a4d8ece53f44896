// The kernel's handler-test machine with the savedata functions bound over a
// memory-stick folder of the test's own and the made-up keys, for tests that
// run a kit guest program making savedata requests or call the functions
// directly on a request record put in guest memory.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "kernel/module_registrations.h"
#include "made_up_keys.h"
#include "savedata/protection.h"
#include "savedata/save_list_dialog.h"
#include "savedata/save_store.h"
#include "savedata/savedata_requests.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/kernel/handler_test_support.h"

namespace savedata_test {

// The request record of the direct calls, its data and free guest RAM.
constexpr uint32_t kRequest = 0x09000000;
constexpr uint32_t kData = 0x09001000;
constexpr uint32_t kScratch = 0x09002000;
// An address in no guest memory region.
constexpr uint32_t kUnmapped = 0x0C000000;
// The profile's save prefix: the game's own saves.
inline const std::string kGame = "QRZX31740";

class SavedataRequestTest : public kernel_test::HandlerTest {
protected:
    void SetUp() override {
        kelvane::savedata::request_state() = {};
        kelvane::savedata::set_save_list_hooks({});
        kelvane::savedata::use_keys_for_tests(&keys);
        HandlerTest::SetUp();
    }

    void TearDown() override {
        kelvane::savedata::set_save_list_hooks({});
        // A request with a key remembers it for the process.
        kelvane::savedata::forget_game_key_for_tests();
        kelvane::savedata::restore_program_keys();
        HandlerTest::TearDown();
    }

    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_savedata(groups, stick.path());
    }

    uint32_t utility(const std::string& function, std::vector<uint32_t> args) {
        return call_in("sceUtility", kernel_test::nid_of("sceUtility", function), function, std::move(args), 1);
    }

    void put_text(uint32_t address, const std::string& value) {
        const std::vector<uint8_t> bytes = kernel_test::text(value + '\0');
        r().memory.copy_in(address, bytes);
    }

    // A request of the game's own save with 100 bytes of data and no key.
    void put_request(uint32_t mode, const std::string& save_name, uint32_t request = kRequest) {
        namespace field = kelvane::savedata::field;
        r().memory.zero(request, 0x600);
        r().memory.store32(request + field::size, 0x600);
        r().memory.store32(request + field::mode, mode);
        put_text(request + field::game_name, kGame);
        put_text(request + field::save_name, save_name);
        put_text(request + field::file_name, "DATA.BIN");
        r().memory.store32(request + field::buf, kData);
        r().memory.store32(request + field::buf_size, 0x100);
        r().memory.store32(request + field::data_size, 100);
        put_text(request + field::title, "Kelvane Test");
        put_text(request + field::savedata_title, "Chapter 1");
        put_text(request + field::detail, "Day 3");
        for (uint32_t i = 0; i < 100; ++i) {
            r().memory.store8(kData + i, static_cast<uint8_t>(i * 7 + 3));
        }
    }

    // InitStart on the record; its result word.
    uint32_t run_request(uint32_t request = kRequest) {
        EXPECT_EQ(utility("sceUtilitySavedataInitStart", {request}), 0u);
        return r().memory.load32(request + kelvane::savedata::field::result);
    }

    static std::string capture_err(const std::function<void()>& body) {
        test_support::Captured err(std::cerr);
        body();
        return err.str();
    }

    static void expect_no_key_bytes(const std::string& log, const kelvane::Key16& key) {
        std::string lower = hex(key);
        std::string upper = lower;
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(log.find(lower.substr(0, 8)), std::string::npos) << "key bytes in the log";
        EXPECT_EQ(log.find(upper.substr(0, 8)), std::string::npos) << "key bytes in the log";
    }

    kelvane::CryptoKeys keys = made_up_keys();
    test_support::TempFolder stick;
    test_support::ScopedEnv env;
};

}  // namespace savedata_test
