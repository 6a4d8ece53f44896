// The savedata benchmarks' machine: the kernel's with the savedata and
// thread-manager functions bound over a memory stick of its own, made-up
// keys, import stubs to call them through as the game does, and the request
// lines sent to a stream that keeps nothing.
#pragma once

#include <cstdint>
#include <iostream>
#include <span>
#include <streambuf>

#include "bench/kernel_bench_support.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "savedata/protection.h"
#include "savedata/savedata_requests.h"
#include "tests/common/temp_folder.h"
#include "tests/savedata/made_up_keys.h"

namespace savedata_bench {

namespace sd = kelvane::savedata;

// Building a SavedataMachine sets up the loader thread, the bound functions and three import
// stubs. A benchmark then fills guest memory with put_request and passes a stub's address to call,
// which runs it and hands back the guest's return register. The outcome of a save or load is read
// from the request's result field instead. Keys, request state and the std::cerr buffer are shared
// by the whole process, so the constructor replaces them, and the destructor puts back the keys
// and the buffer.
inline constexpr uint32_t kRequest = 0x09000000;
// 1 MiB above kRequest, so the 0x600-byte request block ends well before the data.
inline constexpr uint32_t kBuffer = 0x09100000;
inline constexpr uint32_t kInitStartStub = 0x08804200;
inline constexpr uint32_t kGetStatusStub = 0x08804208;
inline constexpr uint32_t kGetThreadIdStub = 0x08804210;
inline constexpr uint32_t kReturn = 0x08804108;

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    // Claiming all n characters as written keeps the stream from entering a failed state.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct SavedataMachine : kelvane::bench::KernelMachine {
    SavedataMachine() : registrar(*runtime), old_err(std::cerr.rdbuf(&quiet)) {
        sd::use_keys_for_tests(&keys);
        // The state outlives a machine, so a status left by an earlier one is cleared here.
        sd::request_state() = {};
        kelvane::kernel().start_loader_thread(runtime->cpu(), 0x08804000);
        kelvane::register_threads(registrar);
        kelvane::register_savedata(registrar, stick.path());
        runtime->register_import_stub(kInitStartStub, "sceUtility", 0x50C4CD57);
        runtime->register_import_stub(kGetStatusStub, "sceUtility", 0x8874DBE0);
        runtime->register_import_stub(kGetThreadIdStub, "ThreadManForUser", 0x293B45B8);
    }
    ~SavedataMachine() {
        // Must happen while quiet still exists; members are destroyed after this body.
        std::cerr.rdbuf(old_err);
        sd::restore_program_keys();
    }

    // A request of the game's own save, with a key, over `size` bytes at
    // the buffer.
    void put_request(uint32_t mode, uint32_t size) {
        ambrel::GuestMemory& memory = runtime->memory;
        // Clears the previous request's fields, its result included.
        memory.zero(kRequest, 0x600);
        memory.store32(kRequest + sd::field::size, 0x600);
        memory.store32(kRequest + sd::field::mode, mode);
        const char game[] = "QRZX31740";
        // sizeof counts the terminating zero, so "QRZX31740" copies 10 bytes.
        memory.copy_in(kRequest + sd::field::game_name, std::span(reinterpret_cast<const uint8_t*>(game), sizeof game));
        const char save[] = "P0000";
        memory.copy_in(kRequest + sd::field::save_name, std::span(reinterpret_cast<const uint8_t*>(save), sizeof save));
        const char file[] = "DATA.BIN";
        memory.copy_in(kRequest + sd::field::file_name, std::span(reinterpret_cast<const uint8_t*>(file), sizeof file));
        memory.store32(kRequest + sd::field::buf, kBuffer);
        memory.store32(kRequest + sd::field::buf_size, size);
        memory.store32(kRequest + sd::field::data_size, size);
        const kelvane::Key16 key = savedata_test::made_up_key(0x5E, 1);
        memory.copy_in(kRequest + sd::field::key, key);
    }

    uint32_t call(uint32_t stub) {
        ambrel::AllegrexContext& ctx = runtime->cpu();
        // MIPS calling convention: first argument in register 4, return address in 31, result in
        // 2.
        ctx.gpr[4] = kRequest;
        ctx.gpr[31] = kReturn;
        runtime->invoke_isolated_aot(stub, ctx);
        return ctx.gpr[2];
    }

    kelvane::HleRegistrar registrar;
    kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    test_support::TempFolder stick{"vesk-savedata-bench"};
    NullBuffer quiet;
    // Declared after quiet because its initialiser already redirects std::cerr there.
    std::streambuf* old_err;
};

}  // namespace savedata_bench
