/*
 * Answers the game's calls for memory blocks, debug text, the volatile memory area and DMA copies.
 * Handlers take their arguments from the guest registers and end by finishing the call with a
 * result, except the blocking volatile lock, which hands the kernel a callback to wait on. Block
 * bookkeeping stays in the kernel object, while the lock and the trace settings live in one shared
 * state that register_sysmem resets before it binds the names.
 */
#include "system/memory_services.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/env.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "system/guest_access.h"
#include "system/guest_printf.h"
#include "system/system_services.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr const char* kSysMem = "SysMemUserForUser";
constexpr const char* kSuspend = "sceSuspendForUser";
constexpr const char* kDmac = "sceDmac";
constexpr const char* kSystemTag = "[system] ";

constexpr uint32_t kFirstPrintfValue = 5;  // a1; the values run to t3
// Registers 5 to 11, that is a1 to a3 and t0 to t3; a0 holds the format.
constexpr size_t kPrintfValues = 7;

constexpr uint32_t kVramMask = 0x1F000000;
constexpr uint32_t kVramBase = 0x04000000;
constexpr uint32_t kVramCopyTraceLimit = 400;
constexpr uint32_t kBounceBytes = 64 * 1024;

// The volatile memory lock. It belongs to the thread that took it: a thread
// that ends while holding it gives it up, or the area would stay locked for
// the rest of the run. Taken outside any thread, it waits for an unlock.
struct VolatileLock {
    bool held = false;
    // The thread that holds the lock, or 0 when it was taken outside any thread.
    int32_t owner = 0;
};

struct MemoryServices {
    VolatileLock lock;
    uint32_t vram_copies = 0;
    // Empty until the first copy reads the environment. Resetting the state makes the next copy
    // read it again.
    std::optional<bool> trace_fb_textures;
};

MemoryServices& state() {
    static MemoryServices services;
    return services;
}

// Works out on each call whether the holder is gone, so nothing has to be told when a thread ends.
// An owner the kernel no longer knows, or one that is dormant or dead, frees the lock. A live
// owner asking again finds it taken, like any other thread.
bool lock_free() {
    const VolatileLock& lock = state().lock;
    if (!lock.held) {
        return true;
    }
    if (lock.owner == 0) {
        return false;
    }
    const Thread* owner = kernel().find_thread(lock.owner);
    return owner == nullptr || owner->status == ThreadStatus::dormant ||
           owner->status == ThreadStatus::dead;
}

// Takes the lock for the thread when it is free and hands the area out.
bool try_take_lock(ambrel::GuestMemory& memory, int32_t thread, uint32_t address_out,
                   uint32_t size_out, const char* function) {
    if (!lock_free()) {
        return false;
    }
    // The lock is taken even if one of the output addresses cannot be written; store_out32 just
    // skips that write.
    state().lock = {true, thread};
    store_out32(memory, address_out, kVolatileMemoryAddress, kSystemTag, function);
    store_out32(memory, size_out, kVolatileMemorySize, kSystemTag, function);
    return true;
}

std::string block_name(const Runtime& runtime, uint32_t address) {
    return read_cstring(runtime.memory, address, kNameLimit, PastMemory::cut);
}

void sceKernelAllocPartitionMemory(Runtime& runtime, AllegrexContext& ctx) {
    // The register a0 is not read. The name is cut where guest memory or the length limit ends, so
    // a bad name pointer does not stop the allocation.
    const int32_t uid = kernel().allocate_block(block_name(runtime, ctx.gpr[kA1]), ctx.gpr[kA2],
                                                ctx.gpr[kA3], ctx.gpr[kT0]);
    kernel().finish(ctx, static_cast<uint32_t>(uid));
}

void sceKernelFreePartitionMemory(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, static_cast<uint32_t>(kernel().free_block(signed_arg(ctx, kA0))));
}

void sceKernelGetBlockHeadAddr(Runtime&, AllegrexContext& ctx) {
    const MemoryBlock* block = kernel().find_block(signed_arg(ctx, kA0));
    // An unknown block gives address 0 here, while sceKernelGetMemoryBlockAddr reports an error
    // for it and delivers the address through a pointer.
    kernel().finish(ctx, block != nullptr ? block->address : 0);
}

void sceKernelAllocMemoryBlock(Runtime& runtime, AllegrexContext& ctx) {
    const uint32_t type = ctx.gpr[kA1];
    if (type > kPlaceHighest) {
        kernel().finish(ctx, kErrorIllegalMemoryBlockType);
        return;
    }
    // This call has no argument for a fixed address, so 0 is passed in its place; types above
    // kPlaceHighest were refused above.
    const int32_t uid = kernel().allocate_block(block_name(runtime, ctx.gpr[kA0]), type,
                                                ctx.gpr[kA2], 0);
    kernel().finish(ctx, static_cast<uint32_t>(uid));
}

void sceKernelGetMemoryBlockAddr(Runtime& runtime, AllegrexContext& ctx) {
    const MemoryBlock* block = kernel().find_block(signed_arg(ctx, kA0));
    if (block == nullptr) {
        kernel().finish(ctx, kErrorUnknownMemoryBlock);
        return;
    }
    store_out32(runtime.memory, ctx.gpr[kA1], block->address, kSystemTag,
                "sceKernelGetMemoryBlockAddr");
    kernel().finish(ctx, 0);
}

void sceKernelMaxFreeMemSize(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, kernel().largest_free_memory());
}

void sceKernelTotalFreeMemSize(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, kernel().free_memory());
}

void sceKernelPrintf(Runtime& runtime, AllegrexContext& ctx) {
    const std::string format = read_cstring(runtime.memory, ctx.gpr[kA0], kPrintfFormatLimit, PastMemory::cut);
    std::array<uint32_t, kPrintfValues> values{};
    for (size_t i = 0; i < kPrintfValues; ++i) {
        values[i] = ctx.gpr[kFirstPrintfValue + i];
    }
    const std::string text = format_guest_printf(runtime.memory, format, values);
    // The game's own newline still ends its line; every other control
    // character is written out, so the game cannot start a line that looks
    // like another part's.
    const bool ends_line = !text.empty() && text.back() == '\n';
    // A view into text, so text must stay alive and unchanged until the line is built.
    std::string_view body = text;
    if (ends_line) {
        body.remove_suffix(1);
    }
    const std::string line = "[guest] " + escape_control(body) + (ends_line ? "\n" : "");
    // Prefix, text and newline leave in one call. Text without a final newline stays open, and the
    // next output continues on the same line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    kernel().finish(ctx, 0);
}

void sceKernelVolatileMemLock(Runtime& runtime, AllegrexContext& ctx) {
    Kernel& k = kernel();
    ambrel::GuestMemory* memory = &runtime.memory;
    const int32_t thread = k.current_thread;
    const uint32_t address_out = ctx.gpr[kA1];
    const uint32_t size_out = ctx.gpr[kA2];
    // The callback answers 0 once it has the lock and nullopt to go on waiting. It holds copies of
    // the thread and the output addresses because it can run after this handler has returned, when
    // the registers may have changed. The outputs are written at the moment the lock is taken.
    k.wait_host(ctx, std::nullopt,
                [memory, thread, address_out, size_out](bool) -> std::optional<uint32_t> {
                    if (try_take_lock(*memory, thread, address_out, size_out,
                                      "sceKernelVolatileMemLock")) {
                        return 0u;
                    }
                    return std::nullopt;
                },
                false);
}

void sceKernelVolatileMemTryLock(Runtime& runtime, AllegrexContext& ctx) {
    const bool taken = try_take_lock(runtime.memory, kernel().current_thread, ctx.gpr[kA1],
                                     ctx.gpr[kA2], "sceKernelVolatileMemTryLock");
    kernel().finish(ctx, taken ? 0u : kErrorVolatileMemoryLocked);
}

void sceKernelVolatileMemUnlock(Runtime&, AllegrexContext& ctx) {
    // Clears the lock whoever holds it, which is also the way out for one taken outside any
    // thread.
    state().lock = {};
    kernel().finish(ctx, 0);
}

// Only bits 24 to 28 are compared, so the mirrors that differ in the top three bits count as well:
// 0x44088000 masks to 0x04000000.
bool in_vram(uint32_t address) { return (address & kVramMask) == kVramBase; }

void trace_vram_copy(uint32_t destination, uint32_t source, uint32_t size) {
    MemoryServices& services = state();
    if (!services.trace_fb_textures.has_value()) {
        services.trace_fb_textures = env("TRACE_FB_TEXTURES") != nullptr;
    }
    // Copies between two ranges outside VRAM are left out before the counter, so they do not use
    // up the trace limit.
    if (!*services.trace_fb_textures || !(in_vram(source) || in_vram(destination))) {
        return;
    }
    if (services.vram_copies++ < kVramCopyTraceLimit) {
        std::printf("[fbtex] sceDmacMemcpy 0x%x -> 0x%x (%u bytes)\n", source, destination, size);
    }
}

void sceDmacMemcpy(Runtime& runtime, AllegrexContext& ctx) {
    const uint32_t destination = ctx.gpr[kA0];
    const uint32_t source = ctx.gpr[kA1];
    const uint32_t size = ctx.gpr[kA2];
    // Traced ahead of the copy, so a refused one shows up too.
    trace_vram_copy(destination, source, size);
    if (!dmac_copy(runtime.memory, destination, source, size)) {
        log_once("dmac-outside",
                 std::string(kSystemTag) + "sceDmacMemcpy of " + std::to_string(size) +
                     " bytes from " + ambrel::hex32(source) + " to " + ambrel::hex32(destination) +
                     " reaches outside guest memory; nothing copied");
        kernel().finish(ctx, kErrorIllegalAddress);
        return;
    }
    kernel().finish(ctx, 0);
}

}  // namespace

bool dmac_copy(ambrel::GuestMemory& memory, uint32_t destination, uint32_t source, uint32_t size) {
    // An empty copy succeeds whatever its addresses are.
    if (size == 0) {
        return true;
    }
    // Both ranges are checked before the first byte moves, so a refused copy leaves memory
    // untouched.
    if (!memory.contains(source, size) || !memory.contains(destination, size)) {
        return false;
    }
    // Straight between the host bytes, unless a memory watch must see the
    // stores (it sees those of copy_in) or a range crosses a VRAM mirror.
    if (!memory.forces_slow_stores()) {
        uint8_t* to = memory.raw_pointer(destination, size);
        const uint8_t* from = memory.raw_pointer(source, size);
        // If either range has no direct host pointer, the copy goes on to the blocks below. The
        // ranges may overlap, which memmove allows and memcpy would not.
        if (to != nullptr && from != nullptr) {
            std::memmove(to, from, size);
            return true;
        }
    }
    // In blocks through a buffer; a destination just above an overlapping
    // source is copied from the end, so no byte is read after it was written.
    const bool backwards = destination >= source && destination - source < size;
    std::vector<uint8_t> bounce(std::min(size, kBounceBytes));
    for (uint32_t done = 0; done < size;) {
        const uint32_t count = std::min(size - done, kBounceBytes);
        // For 150000 bytes copied backwards the blocks start at 84464, 18928 and 0, the last one
        // being the short one with 18928 bytes.
        const uint32_t offset = backwards ? size - done - count : done;
        const std::span<uint8_t> block(bounce.data(), count);
        // The block is read completely before any of it is written, so an overlap within one block
        // does no harm; the direction only matters between blocks.
        memory.copy_out(source + offset, block);
        memory.copy_in(destination + offset, block);
        done += count;
    }
    return true;
}

void register_sysmem(HleRegistrar& registrar) {
    // A fresh system starts with the area unlocked.
    state() = MemoryServices{};
    registrar.add(kSysMem, "sceKernelAllocPartitionMemory", sceKernelAllocPartitionMemory);
    registrar.add(kSysMem, "sceKernelFreePartitionMemory", sceKernelFreePartitionMemory);
    // Both names for freeing take the block's id in a0 and share one handler.
    registrar.add(kSysMem, "sceKernelFreeMemoryBlock", sceKernelFreePartitionMemory);
    registrar.add(kSysMem, "sceKernelGetBlockHeadAddr", sceKernelGetBlockHeadAddr);
    registrar.add(kSysMem, "sceKernelAllocMemoryBlock", sceKernelAllocMemoryBlock);
    registrar.add(kSysMem, "sceKernelGetMemoryBlockAddr", sceKernelGetMemoryBlockAddr);
    registrar.add(kSysMem, "sceKernelMaxFreeMemSize", sceKernelMaxFreeMemSize);
    registrar.add(kSysMem, "sceKernelTotalFreeMemSize", sceKernelTotalFreeMemSize);
    for (const char* name :
         {"sceKernelSetCompilerVersion", "sceKernelSetCompiledSdkVersion603_605",
          "sceKernelSetCompiledSdkVersion", "sceKernelSetCompiledSdkVersion370"}) {
        // These calls are accepted and answered with 0, and the values the game passes are not
        // kept.
        registrar.add(kSysMem, name, return_zero_handler);
    }
    registrar.add(kSysMem, "sceKernelPrintf", sceKernelPrintf);
    registrar.add(kSuspend, "sceKernelPowerTick", return_zero_handler);
    registrar.add(kSuspend, "sceKernelVolatileMemLock", sceKernelVolatileMemLock);
    registrar.add(kSuspend, "sceKernelVolatileMemTryLock", sceKernelVolatileMemTryLock);
    registrar.add(kSuspend, "sceKernelVolatileMemUnlock", sceKernelVolatileMemUnlock);
    registrar.add(kDmac, "sceDmacMemcpy", sceDmacMemcpy);
}

}  // namespace kelvane
