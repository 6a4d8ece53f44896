// The kernel's handler-test machine with the memory, file and system
// services bound beside the thread manager, for tests that call the system
// functions directly on a prepared context or run a kit guest program that
// uses them as a game does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/open_files.h"
#include "kernel/module_registrations.h"
#include "tests/common/temp_folder.h"
#include "tests/kernel/handler_test_support.h"

namespace system_test {

using namespace kernel_test;

// A scratch area of guest RAM for records and strings.
constexpr uint32_t kScratch = 0x09000000;
// An address in no guest memory region.
constexpr uint32_t kUnmapped = 0x0C000000;

class SystemTest : public HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_sysmem(groups);
        kelvane::register_io(groups, {}, stick.path());
        kelvane::register_system(groups);
    }

    void TearDown() override {
        kelvane::io_state().files.clear();
        HandlerTest::TearDown();
    }

    using HandlerTest::call;

    // A system function called as a thread's HLE call that returns to `ret`.
    uint32_t call(const std::string& module, const std::string& function,
                  std::vector<uint32_t> args, int ret = 1) {
        return call_in(module, nid_of(module, function), function, std::move(args), ret);
    }

    void put_text(uint32_t address, const std::string& value) {
        const std::vector<uint8_t> bytes = text(value + '\0');
        r().memory.copy_in(address, bytes);
    }

    test_support::TempFolder stick;
};

}  // namespace system_test
