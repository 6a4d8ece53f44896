// The kernel library and stack queries under a guest program that uses them
// as a game does, and byte copies and fills of every size and overlap
// called directly.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "handler_test_support.h"

namespace kernel_test {
namespace {

constexpr uint32_t kUnknownThread = 0x80020198;

class KernelLibrary : public HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_callbacks_and_timers(groups);
        kelvane::register_kernel_library(groups);
    }

    uint32_t call(const std::string& library, const std::string& function,
                  std::vector<uint32_t> args, int ret = 1) {
        return call_in(library, nid_of(function), function, std::move(args), ret);
    }

    uint32_t memcpy_call(uint32_t dst, uint32_t src, uint32_t size) {
        return call("Kernel_Library", "sceKernelMemcpy", {dst, src, size});
    }
};

TEST_F(KernelLibrary, GuestProgramQueriesCopiesAndMasksInterrupts) {
    testing::internal::CaptureStderr();
    run_program("tm_kernel_library");
    const std::string log = testing::internal::GetCapturedStderr();

    // Both entries and the query by UID 0 agree at the same point, within
    // the loader's stack.
    const std::vector<uint32_t> stacks = words("stacks", 5);
    EXPECT_EQ(stacks[1], stacks[0]);
    EXPECT_EQ(stacks[2], stacks[0]);
    EXPECT_GT(stacks[0], 0u);
    EXPECT_LT(stacks[0], kelvane::kLoaderStackSize);
    // The sleeping worker's saved stack pointer, a little below its top.
    const kelvane::Thread& worker = thread(static_cast<int32_t>(word("worker_uid")));
    EXPECT_LT(stacks[3], worker.stack_size);
    EXPECT_GT(stacks[3], worker.stack_size - 0x200);
    EXPECT_EQ(stacks[4], kUnknownThread);

    std::vector<uint8_t> profile(80, 0);
    profile.insert(profile.end(), 4, 0xAA);
    EXPECT_EQ(bytes(symbols.address("thread_profile"), 84), profile);
    EXPECT_EQ(bytes(symbols.address("global_profile"), 84), profile);
    EXPECT_EQ(words("profilers", 3), (std::vector<uint32_t>{0, 0, 0}));
    for (const char* name : {"sceKernelReferThreadProfiler", "sceKernelReferGlobalProfiler",
                             "sceKernelGetThreadStackFreeSize"}) {
        const std::string line =
            std::string("[kernel] ") + name + " (UNVERIFIED: no game traced yet)\n";
        const size_t first = log.find(line);
        ASSERT_NE(first, std::string::npos) << name << "\n" << log;
        EXPECT_EQ(log.find(line, first + line.size()), std::string::npos) << name;
    }

    const struct {
        const char* symbol;
        const char* expected;
    } buffers[] = {
        {"forward", "0000056789AB"},
        {"backward", "2345678989AB"},
        {"apart", "012345012345"},
        {"filled", "0144444789AB"},
    };
    for (const auto& c : buffers) {
        EXPECT_EQ(bytes(symbols.address(c.symbol), 12), text(c.expected)) << c.symbol;
    }
    // Each call returns its destination.
    EXPECT_EQ(words("copies", 5), (std::vector<uint32_t>{1, 0, 6, 0, 2}));

    // The timer fell due while interrupts were masked and ran as the outer
    // resume ended, not at the inner one.
    EXPECT_EQ(words("interrupts", 9), (std::vector<uint32_t>{1, 1, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(words("trace", word("trace_length")),
              (std::vector<uint32_t>{10, 11, 1, 2, 3, 101, 4}));
}

TEST_F(KernelLibrary, StackQueriesOutsideAThread) {
    EXPECT_EQ(call("ThreadManForUser", "sceKernelCheckThreadStack", {}), 0u);
    EXPECT_EQ(call("Kernel_Library", "sceKernelCheckThreadStack", {}), 0u);
    EXPECT_EQ(call("ThreadManForUser", "sceKernelGetThreadStackFreeSize", {0}), kUnknownThread);
    // A stack pointer below the stack reads as no free stack.
    const int32_t loader = start_loader();
    ctx().gpr[kSp] = thread(loader).stack_base - 16;
    EXPECT_EQ(call("ThreadManForUser", "sceKernelCheckThreadStack", {}), 0u);
}

// Copies of any size give the bytes of the PSP's ascending byte copy, for
// every way the ranges can lie, without a byte loop for large ones.
TEST_F(KernelLibrary, MemcpyMatchesTheAscendingByteCopy) {
    constexpr uint32_t kBase = 0x08A00000;
    constexpr uint32_t kSize = 0x00400000;
    struct Case {
        const char* name;
        uint32_t dst_offset;
        uint32_t src_offset;
        uint32_t size;
    };
    const Case cases[] = {
        {"apart", 0x200000, 0, 0x180000},
        {"down by 3", 0, 3, 0x200000},
        {"up by 1", 1, 0, 0x200000},
        {"up by 7", 7, 0, 0x1FFFF1},
        {"up by most", 0x1FFFFF, 0, 0x200000},
        {"onto itself", 0x100, 0x100, 0x1000},
        {"nothing", 5, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> model(kSize);
        for (uint32_t i = 0; i < kSize; ++i) {
            model[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
        }
        r().memory.copy_in(kBase, model);
        for (uint32_t i = 0; i < c.size; ++i) {
            model[c.dst_offset + i] = model[c.src_offset + i];
        }
        EXPECT_EQ(memcpy_call(kBase + c.dst_offset, kBase + c.src_offset, c.size),
                  kBase + c.dst_offset)
            << c.name;
        EXPECT_TRUE(bytes(kBase, kSize) == model) << c.name;
    }
}

TEST_F(KernelLibrary, CopiesAndFillsStopAtTheEndOfGuestMemory) {
    // Everything up to the end of RAM is written, then the first byte
    // outside raises guest memory's error.
    r().memory.copy_in(kRamEnd - 0x1000, std::vector<uint8_t>(0x1000, 0x5A));
    r().memory.copy_in(0x09000000, std::vector<uint8_t>(0x1000, 0x11));
    EXPECT_THROW(memcpy_call(kRamEnd - 0x800, 0x09000000, 0xFFFFFFFFu), ambrel::Error);
    EXPECT_EQ(bytes(kRamEnd - 0x801, 0x801),
              [] {
                  std::vector<uint8_t> v(0x801, 0x11);
                  v[0] = 0x5A;
                  return v;
              }());
    EXPECT_THROW(call("Kernel_Library", "sceKernelMemset", {kRamEnd - 0x10, 0x3C, 0x7FFFFFFF}),
                 ambrel::Error);
    EXPECT_EQ(bytes(kRamEnd - 0x11, 0x11),
              [] {
                  std::vector<uint8_t> v(0x11, 0x3C);
                  v[0] = 0x11;
                  return v;
              }());
    // A source outside guest memory copies nothing.
    EXPECT_THROW(memcpy_call(0x09000000, 0x01000000, 16), ambrel::Error);
    EXPECT_EQ(bytes(0x09000000, 16), std::vector<uint8_t>(16, 0x11));
}

TEST_F(KernelLibrary, MemsetFillsWithTheLowByte) {
    constexpr uint32_t kBase = 0x08A00000;
    constexpr uint32_t kSize = 0x00400000;
    struct Case {
        uint32_t value;
        uint8_t byte;
        uint32_t offset;
        uint32_t size;
    };
    const Case cases[] = {
        {0x1234, 0x34, 3, kSize - 5},
        {0xFFFFFF00u, 0x00, 1, 0x12345},
        {0x80, 0x80, 0, 1},
        {0x42, 0x42, 9, 0},
    };
    for (const Case& c : cases) {
        r().memory.copy_in(kBase, std::vector<uint8_t>(kSize, 0xEE));
        EXPECT_EQ(call("Kernel_Library", "sceKernelMemset", {kBase + c.offset, c.value, c.size}),
                  kBase + c.offset);
        std::vector<uint8_t> expected(kSize, 0xEE);
        std::fill_n(expected.begin() + c.offset, c.size, c.byte);
        EXPECT_TRUE(bytes(kBase, kSize) == expected) << c.value;
    }
}

TEST_F(KernelLibrary, InterruptFlagFollowsSuspendAndResume) {
    struct Step {
        const char* function;
        uint32_t argument;
        uint32_t result;
        bool enabled_after;
    };
    const Step steps[] = {
        {"sceKernelIsCpuIntrEnable", 0, 1, true},
        {"sceKernelCpuSuspendIntr", 0, 1, false},
        {"sceKernelCpuSuspendIntr", 0, 0, false},
        {"sceKernelCpuResumeIntrWithSync", 0, 0, false},
        {"sceKernelIsCpuIntrEnable", 0, 0, false},
        {"sceKernelCpuResumeIntr", 7, 0, true},
        {"sceKernelCpuResumeIntr", 0, 0, false},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(call("Kernel_Library", step.function, {step.argument}), step.result)
            << step.function;
        EXPECT_EQ(k().interrupts_enabled, step.enabled_after) << step.function;
    }
}

}  // namespace
}  // namespace kernel_test
