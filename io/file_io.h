// The two data operations of an open guest file, shared by sceIoRead and
// sceIoWrite and their asynchronous forms. Bytes move straight between the
// disc image or the host file and guest memory, so a guest-given length never
// makes the host allocate more than the guest memory it names.
#pragma once

#include <cstdint>

namespace ambrel {
class GuestMemory;
}

namespace kelvane {

// Bytes (sectors for the whole-disc device) read to guest memory at `dst`,
// or a PSP error. Throws the guest memory's error when the bytes to copy do
// not lie in guest memory; nothing is read then.
int32_t io_read(ambrel::GuestMemory& memory, uint32_t fd, uint32_t dst, uint32_t len);

// `len`, or a PSP error: 0x80010009 for a descriptor that is not an open
// memory-stick file, and 0x8001001C (no space) or 0x80010005 (other host
// failures) when the host did not take every byte. Descriptors 1 and 2 go to
// the host's standard error stream after "[guest] ".
int32_t io_write(ambrel::GuestMemory& memory, uint32_t fd, uint32_t src, uint32_t len);

}  // namespace kelvane
