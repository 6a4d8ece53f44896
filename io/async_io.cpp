/*
 * Serves the guest's asynchronous file calls without any background work. A handler does its
 * operation at once, parks the result in the OpenFile and returns to the game, which collects the
 * result later with a wait, poll or status call. The async_ready flag makes each result
 * collectable once, and close_pending keeps a closed or failed descriptor alive until then.
 * Parking a result also notifies the file's callback if it has one.
 */
#include "io/async_io.h"

#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "io/file_io.h"
#include "io/open_files.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr const char* kModule = "IoFileMgrForUser";

// Indexes into gpr of the registers that carry the first five arguments.
constexpr uint32_t kA0 = 4;
constexpr uint32_t kA1 = 5;
constexpr uint32_t kA2 = 6;
constexpr uint32_t kA3 = 7;
constexpr uint32_t kT0 = 8;

constexpr uint64_t kPathLimit = 256;
// sceIoChangeAsyncPriority's descriptor for "the calling thread's default".
constexpr uint32_t kAnyDescriptor = 0xFFFFFFFF;

// Keeps the sign, so a negative 32-bit error code is still negative as a 64-bit result: 0x80010002
// becomes 0xFFFFFFFF80010002.
int64_t widen(int32_t result) { return result; }

void open_async(Runtime& runtime, AllegrexContext& context) {
    const std::string path = read_cstring(runtime.memory, context.gpr[kA0], kPathLimit);
    const uint32_t flags = context.gpr[kA1];
    const int64_t result = open_guest_file(path, flags);
    if (result < 0 || trace_io_enabled()) {
        io_trace("[io] open async " + path + " flags=" + ambrel::hex32(flags) + " -> " +
                 ambrel::hex32(static_cast<uint32_t>(result)) + "\n");
    }
    if (result >= 0) {
        const uint32_t fd = static_cast<uint32_t>(result);
        // The descriptor is both what the call returns and the result parked for collection.
        park_async_result(*find_open_file(fd), result);
        kernel().finish(context, fd);
        return;
    }
    // The game learns of the failure when it collects the result, so the
    // failure gets a descriptor of its own that goes once collected.
    OpenFile placeholder;
    placeholder.kind = OpenFileKind::closed;
    placeholder.path = path;
    placeholder.close_pending = true;
    placeholder.async_result = result;
    placeholder.async_ready = true;
    // The game gets a descriptor as if the open had worked; collecting from it returns 0 and
    // stores the negative code.
    kernel().finish(context, add_open_file(std::move(placeholder)));
}

void close_async(Runtime&, AllegrexContext& context) {
    uint32_t error = 0;
    OpenFile* file = find_async_file(context.gpr[kA0], error);
    if (file == nullptr) {
        kernel().finish(context, error);
        return;
    }
    // The stream closes now, but the entry stays so the game can still collect the 0 parked below.
    // collect_async_result then gives up the descriptor.
    file->stream.close();
    file->filter.reset();
    file->kind = OpenFileKind::closed;
    file->close_pending = true;
    park_async_result(*file, 0);
    kernel().finish(context, 0);
}

void read_async(Runtime& runtime, AllegrexContext& context) {
    // Capturing by reference works because park_operation runs the lambda before it returns.
    park_operation(context, [&] {
        return widen(io_read(runtime.memory, context.gpr[kA0], context.gpr[kA1], context.gpr[kA2]));
    });
}

void write_async(Runtime& runtime, AllegrexContext& context) {
    park_operation(context, [&] {
        return widen(io_write(runtime.memory, context.gpr[kA0], context.gpr[kA1], context.gpr[kA2]));
    });
}

void lseek_async(Runtime&, AllegrexContext& context) {
    park_operation(context, [&] {
        // The 64-bit offset takes a register pair, low word first, so A1 is skipped and the origin
        // moves to T0. A2 = 0x10 with A3 = 1 gives 0x100000010. Widening comes before the shift,
        // as a 32-bit value cannot be shifted by 32.
        const uint64_t offset = uint64_t{context.gpr[kA2]} | (uint64_t{context.gpr[kA3]} << 32);
        return io_lseek(context.gpr[kA0], static_cast<int64_t>(offset), context.gpr[kT0]);
    });
}

void lseek32_async(Runtime&, AllegrexContext& context) {
    park_operation(context, [&] {
        // Signed, so 0xFFFFFFF0 seeks by -16 and not far forward.
        const int64_t offset = static_cast<int32_t>(context.gpr[kA1]);
        return io_lseek(context.gpr[kA0], offset, context.gpr[kA2]);
    });
}

// Nothing ever blocks here: the operation was over before the call that started it returned. With
// no result parked, the game gets kIoErrorNoAsyncResult.
void wait_async(Runtime& runtime, AllegrexContext& context) {
    kernel().finish(context, collect_async_result(runtime.memory, context.gpr[kA0], context.gpr[kA1]));
}

// The destination is the third argument in this call; the second is not read.
void get_async_stat(Runtime& runtime, AllegrexContext& context) {
    kernel().finish(context, collect_async_result(runtime.memory, context.gpr[kA0], context.gpr[kA2]));
}

void set_async_callback(Runtime&, AllegrexContext& context) {
    OpenFile* file = find_open_file(context.gpr[kA0]);
    if (file == nullptr) {
        kernel().finish(context, kIoErrorBadDescriptor);
        return;
    }
    file->async_callback = context.gpr[kA1];
    file->async_callback_arg = context.gpr[kA2];
    // The result may be there before the callback: open_async parks one before the game even knows
    // the descriptor. Without this, that callback would not be told.
    if (file->async_callback != 0 && file->async_ready) {
        notify_io_callback(file->async_callback, file->async_callback_arg);
    }
    kernel().finish(context, 0);
}

// Only the descriptor is checked. The priority is not used, as no thread does the work.
void change_async_priority(Runtime&, AllegrexContext& context) {
    const uint32_t fd = context.gpr[kA0];
    const bool known = fd == kAnyDescriptor || find_open_file(fd) != nullptr;
    kernel().finish(context, known ? 0 : kIoErrorBadDescriptor);
}

}  // namespace

void notify_io_callback(uint32_t uid, uint32_t argument) {
    kernel().notify_callback(static_cast<int32_t>(uid), argument);
}

// The result is stored before the callback is notified, so it is ready to collect by then. One not
// yet collected is overwritten.
void park_async_result(OpenFile& file, int64_t result) {
    file.async_result = result;
    file.async_ready = true;
    if (file.async_callback != 0) {
        notify_io_callback(file.async_callback, file.async_callback_arg);
    }
}

void park_operation(AllegrexContext& context, const std::function<int64_t()>& operation) {
    uint32_t error = 0;
    OpenFile* file = find_async_file(context.gpr[kA0], error);
    if (file == nullptr) {
        kernel().finish(context, error);
        return;
    }
    // A failure of the operation itself is not returned by the call, which reports 0; the game
    // finds the error in the collected result.
    const int64_t result = operation();
    park_async_result(*file, result);
    kernel().finish(context, 0);
}

uint32_t collect_async_result(ambrel::GuestMemory& memory, uint32_t fd, uint32_t dst) {
    OpenFile* file = find_open_file(fd);
    if (file == nullptr) {
        return kIoErrorBadDescriptor;
    }
    if (!file->async_ready) {
        return kIoErrorNoAsyncResult;
    }
    const int64_t value = file->async_result;
    // A second collection without a new operation gets kIoErrorNoAsyncResult.
    file->async_ready = false;
    // A null destination skips the store, but the result still counts as collected.
    if (dst != 0) {
        store64(memory, dst, static_cast<uint64_t>(value));
    }
    if (trace_io_enabled()) {
        io_trace("[io] async result fd=" + std::to_string(fd) + " -> " + std::to_string(value) + "\n");
    }
    // Comes last because it ends the entry that file points to.
    if (file->close_pending) {
        close_guest_file(fd);
    }
    return 0;
}

void register_async_io(HleRegistrar& registrar) {
    registrar.add(kModule, "sceIoIoctlAsync", io_ioctl_async);
    registrar.add(kModule, "sceIoOpenAsync", open_async);
    registrar.add(kModule, "sceIoCloseAsync", close_async);
    registrar.add(kModule, "sceIoReadAsync", read_async);
    registrar.add(kModule, "sceIoWriteAsync", write_async);
    registrar.add(kModule, "sceIoLseekAsync", lseek_async);
    registrar.add(kModule, "sceIoLseek32Async", lseek32_async);
    // Wait, its callback form and poll share one handler, since a result is either already parked
    // or not coming.
    registrar.add(kModule, "sceIoWaitAsync", wait_async);
    registrar.add(kModule, "sceIoWaitAsyncCB", wait_async);
    registrar.add(kModule, "sceIoPollAsync", wait_async);
    registrar.add(kModule, "sceIoGetAsyncStat", get_async_stat);
    registrar.add(kModule, "sceIoSetAsyncCallback", set_async_callback);
    registrar.add(kModule, "sceIoChangeAsyncPriority", change_async_priority);
}

}  // namespace kelvane
