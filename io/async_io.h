// The asynchronous IoFileMgrForUser calls. None runs in the background: each
// does its work at once and parks the result on the descriptor's record,
// which the game collects later without ever waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace ambrel {
class GuestMemory;
class Runtime;
struct AllegrexContext;
}  // namespace ambrel

namespace kelvane {

struct OpenFile;

// Notifies a kernel callback (it runs when its thread next processes
// callbacks); a uid the kernel does not know is ignored.
void notify_io_callback(uint32_t uid, uint32_t argument);

// Stores the result, marks it ready and notifies the record's callback.
void park_async_result(OpenFile& file, int64_t result);

// The body every asynchronous call on the open descriptor in a0 shares: a
// descriptor find_async_file refuses finishes the call with its error and
// runs nothing; otherwise the operation runs at once, its result is parked
// and the call finishes with 0.
void park_operation(ambrel::AllegrexContext& context, const std::function<int64_t()>& operation);

// Hands a waiting result to the game (stored at `dst` unless it is 0) and
// erases a record whose close was pending; 0, or 0x80010009 / 0x8002032A.
uint32_t collect_async_result(ambrel::GuestMemory& memory, uint32_t fd, uint32_t dst);

// sceIoIoctlAsync, with the other control calls in device_control.cpp;
// register_async_io binds it first in its group.
void io_ioctl_async(ambrel::Runtime& runtime, ambrel::AllegrexContext& context);

}  // namespace kelvane
