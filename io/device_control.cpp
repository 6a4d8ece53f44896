/*
 * Answers the game's control requests for devices, open files and the UMD drive, reading arguments
 * from guest registers and giving each answer to kernel().finish. Device commands go through one
 * switch, whose two read-ahead helpers share a table of ids in io_state(). Control calls on an
 * open file have a single body, called directly by the synchronous handler and through
 * park_operation by the asynchronous one. The drive calls depend on whether io_state() holds a
 * disc image and share one slot for the registered callback.
 */
#include "io/device_control.h"

#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "io/async_io.h"
#include "io/open_files.h"
#include "kernel/errors.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

// Indexes into gpr. The fifth and sixth arguments of a call arrive in t0 and t1, directly after a0
// to a3.
constexpr uint32_t kA0 = 4;
constexpr uint32_t kA1 = 5;
constexpr uint32_t kA2 = 6;
constexpr uint32_t kA3 = 7;
constexpr uint32_t kT0 = 8;
constexpr uint32_t kT1 = 9;

constexpr uint64_t kDeviceNameLimit = 64;
// Input buffers up to this length are shown in the log of an unserved command.
constexpr uint32_t kDumpLimit = 64;

// The memory-stick free-space record: clusters in all, free clusters, a
// third count, bytes per sector and sectors per cluster.
constexpr uint32_t kStickSpace[5] = {0x20000, 0x10000, 0x10000, 512, 32};
constexpr uint32_t kStickStateReady = 4;
constexpr uint32_t kStickInserted = 1;
// The argument a memory-stick callback receives: the stick is inserted.
constexpr uint32_t kStickCallbackInserted = 1;

std::string hex(uint32_t value) { return ambrel::hex32(value); }

// A buffer the game passed: present, long enough, and inside guest memory.
// A buffer outside guest memory counts as missing.
bool has_buffer(const GuestMemory& memory, uint32_t address, uint32_t length, uint32_t needed) {
    // Only the needed bytes are checked against guest memory, not the whole stated length: with
    // length 64 and needed 4, the four bytes at address must lie inside and the rest is not looked
    // at.
    return address != 0 && length >= needed && memory.contains(address, needed);
}

// The input bytes of an unserved command, each as a blank and two
// upper-case hexadecimal digits; empty when there is nothing to show.
std::string dump_input(const GuestMemory& memory, uint32_t in, uint32_t in_length) {
    // An input over the limit is left out entirely, not cut to 64 bytes. The contains test has to
    // precede the loop, since the length comes from the game and the loop loads every byte of it.
    if (in == 0 || in_length == 0 || in_length > kDumpLimit || !memory.contains(in, in_length)) {
        return {};
    }
    std::string dump;
    for (uint32_t i = 0; i < in_length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", memory.load8(in + i));
        dump += byte;
    }
    return dump;
}

// --- sceIoDevctl ---

bool names_disc(const std::string& device) { return parse_guest_path(device).device == GuestDevice::disc; }

// Books a request without reading the disc: it is stored under a new id, which the game later
// passes to wait_read_ahead. Both buffers are checked before anything changes, so a refused
// request uses up no id.
uint32_t start_read_ahead(GuestMemory& memory, const std::string& device, uint32_t in, uint32_t in_length,
                          uint32_t out, uint32_t out_length) {
    if (!names_disc(device)) {
        return kIoErrorNoSuchDevice;
    }
    if (!has_buffer(memory, in, in_length, 16) || !has_buffer(memory, out, out_length, 4)) {
        return kIoErrorInvalidArgument;
    }
    IoState& state = io_state();
    // Taken from offsets 4 and 12 of the input, which is why 16 bytes are required; the words at 0
    // and 8 are not read.
    const ReadAhead request{memory.load32(in + 4), memory.load32(in + 12)};
    const uint32_t id = state.next_read_ahead++;
    state.read_aheads[id] = request;
    memory.store32(out, id);
    if (trace_io_enabled()) {
        io_trace("[io] " + device + " read ahead " + std::to_string(request.count) + " sectors from " +
                 std::to_string(request.lba) + " -> id " + std::to_string(id) + "\n");
    }
    return 0;
}

// Nothing is ever read ahead, so there is nothing to wait for.
uint32_t wait_read_ahead(GuestMemory& memory, const std::string& device, uint32_t in, uint32_t in_length) {
    if (!names_disc(device)) {
        return kIoErrorNoSuchDevice;
    }
    if (!has_buffer(memory, in, in_length, 4)) {
        return kIoErrorInvalidArgument;
    }
    IoState& state = io_state();
    const uint32_t id = memory.load32(in);
    const auto it = state.read_aheads.find(id);
    // An id is good for one wait: its record is erased below, so a second wait with the same id
    // ends here.
    if (it == state.read_aheads.end()) {
        io_trace("[io] " + device + " asked to wait for read ahead " + std::to_string(id) +
                 ", which was never started\n");
        return kIoErrorInvalidArgument;
    }
    if (trace_io_enabled()) {
        io_trace("[io] " + device + " read ahead " + std::to_string(id) + " of " + std::to_string(it->second.count) +
                 " sectors from " + std::to_string(it->second.lba) + " has nothing outstanding\n");
    }
    state.read_aheads.erase(it);
    return 0;
}

// The result starts at 0 and only the two read-ahead commands replace it. A memory-stick command
// whose buffer fails has_buffer writes nothing and still finishes with 0.
void io_devctl(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const std::string device = read_cstring(memory, context.gpr[kA0], kDeviceNameLimit);
    const uint32_t command = context.gpr[kA1];
    const uint32_t in = context.gpr[kA2];
    const uint32_t in_length = context.gpr[kA3];
    const uint32_t out = context.gpr[kT0];
    const uint32_t out_length = context.gpr[kT1];

    uint32_t result = 0;
    switch (command) {
    case kDevctlStartReadAhead:
        result = start_read_ahead(memory, device, in, in_length, out, out_length);
        break;
    case kDevctlWaitReadAhead:
        result = wait_read_ahead(memory, device, in, in_length);
        break;
    case kDevctlRegisterStickCallback:
    case kDevctlRegisterStickCallbackFat:
        // The literal 4 takes the place of in_length, which is not consulted here. The input word
        // is the callback's uid; it is notified at once and not kept here, which leaves the
        // unregister commands with nothing to undo.
        if (has_buffer(memory, in, 4, 4) && memory.load32(in) != 0) {
            notify_io_callback(memory.load32(in), kStickCallbackInserted);
        }
        break;
    case kDevctlUnregisterStickCallback:
    case kDevctlUnregisterStickCallbackFat:
        break;
    case kDevctlStickState:
        if (has_buffer(memory, out, out_length, 4)) {
            memory.store32(out, kStickStateReady);
        }
        break;
    case kDevctlStickInserted:
    case kDevctlStickInsertedFat:
        if (has_buffer(memory, out, out_length, 4)) {
            memory.store32(out, kStickInserted);
        }
        break;
    case kDevctlStickFreeSpace:
        // The input word is the address of the record, not the record itself, so both the word and
        // the 20 bytes it points to are checked.
        if (has_buffer(memory, in, 4, 4)) {
            const uint32_t record = memory.load32(in);
            if (record != 0 && memory.contains(record, sizeof kStickSpace)) {
                // The free space works out as 0x10000 clusters * 32 sectors * 512 bytes = 1 GiB,
                // out of 2 GiB for all 0x20000 clusters.
                for (uint32_t i = 0; i < 5; ++i) {
                    memory.store32(record + 4 * i, kStickSpace[i]);
                }
            }
        }
        break;
    default: {
        const std::string dump = dump_input(memory, in, in_length);
        // The key joins device and command, so the same command on another device gets its own
        // line, while a repeat with different input does not.
        log_once("devctl:" + device + hex(command),
                 "[io] devctl " + device + " cmd=" + hex(command) + " in=" + std::to_string(in_length) +
                     " out=" + std::to_string(out_length) + (dump.empty() ? "" : " sent:" + dump) +
                     " (unhandled, returning 0)");
        break;
    }
    }
    kernel().finish(context, result);
}

// --- sceIoIoctl ---

void io_ioctl_handler(Runtime& runtime, AllegrexContext& context) {
    kernel().finish(context, io_ioctl(runtime.memory, context.gpr[kA0], context.gpr[kA1], context.gpr[kA2],
                                      context.gpr[kA3], context.gpr[kT0], context.gpr[kT1]));
}

// --- sceUmdUser ---

void umd_nothing(Runtime&, AllegrexContext& context) { kernel().finish(context, 0); }

void umd_get_drive_stat(Runtime&, AllegrexContext& context) { kernel().finish(context, umd_drive_state()); }

void umd_check_medium(Runtime&, AllegrexContext& context) { kernel().finish(context, io_state().image ? 1 : 0); }

// Keeps one callback at a time: a later registration replaces the earlier uid, and a uid unknown
// to the kernel leaves the slot as it was. The callback is notified with the current state
// straight away, because no later change of state would trigger it.
void umd_register_callback(Runtime&, AllegrexContext& context) {
    const uint32_t uid = context.gpr[kA0];
    if (kernel().callbacks.count(static_cast<int32_t>(uid)) == 0) {
        kernel().finish(context, kUmdErrorUnknownCallback);
        return;
    }
    umd_callback() = uid;
    notify_io_callback(uid, umd_drive_state());
    kernel().finish(context, 0);
}

void umd_unregister_callback(Runtime&, AllegrexContext& context) {
    if (context.gpr[kA0] != umd_callback()) {
        kernel().finish(context, kUmdErrorUnknownCallback);
        return;
    }
    umd_callback() = 0;
    kernel().finish(context, 0);
}

// The drive state never changes while the process runs, so a state that is
// not there now never comes: the wait ends at once either way.
void umd_wait_drive_stat(Runtime&, AllegrexContext& context) {
    // One bit in common is enough. With an image the state is 0x02 | 0x10 | 0x20 = 0x32, so a wait
    // for 0x20 succeeds, while a wait for 0x01 gives 0 and times out.
    kernel().finish(context, (umd_drive_state() & context.gpr[kA0]) != 0 ? 0 : kErrorWaitTimeout);
}

}  // namespace

uint32_t umd_drive_state() {
    return io_state().image ? kUmdPresent | kUmdReady | kUmdReadable : kUmdNoDisc;
}

// Returns a reference, so the handlers above both read the slot and assign to it through this
// call.
uint32_t& umd_callback() {
    static uint32_t uid = 0;
    return uid;
}

// A known command is served only if the file's kind, its mode and the buffer all fit. Otherwise
// the call falls through to the log line at the end and returns 0, just as an unknown command
// does.
uint32_t io_ioctl(GuestMemory& memory, uint32_t fd, uint32_t command, uint32_t in, uint32_t in_length, uint32_t out,
                  uint32_t out_length) {
    OpenFile* file = find_open_file(fd);
    if (file == nullptr) {
        return kIoErrorBadDescriptor;
    }
    const bool disc = file->kind == OpenFileKind::disc;
    if (command == kIoctlSeek && disc && has_buffer(memory, in, in_length, 12)) {
        // Low word first: 0x800 and 1 give 0x100000800. The high word is widened before the shift
        // because shifting a 32-bit value by 32 is undefined.
        const uint64_t offset = uint64_t{memory.load32(in)} | uint64_t{memory.load32(in + 4)} << 32;
        const int64_t moved = io_lseek(fd, static_cast<int64_t>(offset), memory.load32(in + 8));
        // The new position is not reported to the game; only a negative result goes back, cut to
        // its low 32 bits.
        return moved < 0 ? static_cast<uint32_t>(moved) : 0;
    }
    if ((command == kIoctlFirstSector || command == kIoctlSize) && disc && !file->sector_mode &&
        has_buffer(memory, out, out_length, 4)) {
        if (command == kIoctlFirstSector) {
            const uint64_t first = file->disc_offset / kSectorBytes;
            memory.store32(out, static_cast<uint32_t>(first));
            if (trace_io_enabled()) {
                io_trace("[io] ioctl " + file->path + " first sector -> " + std::to_string(first) + "\n");
            }
        } else {
            memory.store32(out, static_cast<uint32_t>(file->size));
            if (trace_io_enabled()) {
                io_trace("[io] ioctl " + file->path + " size -> " + std::to_string(file->size) + "\n");
            }
        }
        return 0;
    }
    const std::string dump = dump_input(memory, in, in_length);
    // Keyed by command alone, so one line covers all files and names the file of the first such
    // call.
    log_once("ioctl-" + hex(command), "[io] ioctl fd=" + std::to_string(fd) + " " + file->path + " cmd=" +
                                          hex(command) + " in=" + std::to_string(in_length) + " bytes" +
                                          (dump.empty() ? "" : ":" + dump) + " out=" + hex(out) + "/" +
                                          std::to_string(out_length) + " (unhandled, returning 0)");
    return 0;
}

void io_ioctl_async(Runtime& runtime, AllegrexContext& context) {
    park_operation(context, [&]() -> int64_t {
        // The step through int32_t sign-extends, so an error stays negative in 64 bits: 0x80010009
        // becomes 0xFFFFFFFF80010009. Capturing by reference works because park_operation runs the
        // lambda before it returns.
        return static_cast<int32_t>(io_ioctl(runtime.memory, context.gpr[kA0], context.gpr[kA1], context.gpr[kA2],
                                             context.gpr[kA3], context.gpr[kT0], context.gpr[kT1]));
    });
}

// The three wait calls can share a handler because no wait blocks, so a timeout argument has no
// effect.
void register_device_control(HleRegistrar& registrar) {
    registrar.add("IoFileMgrForUser", "sceIoIoctl", io_ioctl_handler);
    registrar.add("IoFileMgrForUser", "sceIoDevctl", io_devctl);
    registrar.add("sceUmdUser", "sceUmdActivate", umd_nothing);
    registrar.add("sceUmdUser", "sceUmdDeactivate", umd_nothing);
    registrar.add("sceUmdUser", "sceUmdGetDriveStat", umd_get_drive_stat);
    registrar.add("sceUmdUser", "sceUmdGetErrorStat", umd_nothing);
    registrar.add("sceUmdUser", "sceUmdRegisterUMDCallBack", umd_register_callback);
    registrar.add("sceUmdUser", "sceUmdUnRegisterUMDCallBack", umd_unregister_callback);
    registrar.add("sceUmdUser", "sceUmdCheckMedium", umd_check_medium);
    registrar.add("sceUmdUser", "sceUmdWaitDriveStatCB", umd_wait_drive_stat);
    registrar.add("sceUmdUser", "sceUmdWaitDriveStat", umd_wait_drive_stat);
    registrar.add("sceUmdUser", "sceUmdWaitDriveStatWithTimer", umd_wait_drive_stat);
}

}  // namespace kelvane
