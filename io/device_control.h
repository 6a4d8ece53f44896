// The game's control calls on devices and open files (sceIoDevctl,
// sceIoIoctl, sceIoIoctlAsync) and the UMD drive (sceUmdUser). The disc is
// always present and ready when a disc image was loaded; the memory stick is
// always inserted, with 1 GiB free. Commands nothing here serves are logged
// once and answered with 0, so the game carries on.
//
// register_device_control is declared with register_io in io/open_files.h,
// io_ioctl_async (bound by register_async_io) in io/async_io.h.
#pragma once

#include <cstdint>

namespace ambrel {
class GuestMemory;
}

namespace kelvane {

// sceIoDevctl commands.
inline constexpr uint32_t kDevctlStartReadAhead = 0x01F300A5;
inline constexpr uint32_t kDevctlWaitReadAhead = 0x01F300A7;
inline constexpr uint32_t kDevctlRegisterStickCallback = 0x02015804;
inline constexpr uint32_t kDevctlRegisterStickCallbackFat = 0x02415821;
inline constexpr uint32_t kDevctlUnregisterStickCallback = 0x02015805;
inline constexpr uint32_t kDevctlUnregisterStickCallbackFat = 0x02415822;
inline constexpr uint32_t kDevctlStickState = 0x02025801;
inline constexpr uint32_t kDevctlStickInserted = 0x02025806;
inline constexpr uint32_t kDevctlStickInsertedFat = 0x02425823;
inline constexpr uint32_t kDevctlStickFreeSpace = 0x02425818;

// sceIoIoctl commands.
inline constexpr uint32_t kIoctlSeek = 0x01010005;
inline constexpr uint32_t kIoctlFirstSector = 0x01020006;
inline constexpr uint32_t kIoctlSize = 0x01020007;

// UMD drive state bits.
inline constexpr uint32_t kUmdNoDisc = 0x01;
inline constexpr uint32_t kUmdPresent = 0x02;
inline constexpr uint32_t kUmdReady = 0x10;
inline constexpr uint32_t kUmdReadable = 0x20;

inline constexpr uint32_t kUmdErrorUnknownCallback = 0x800201A1;

// 0x32 (present, ready, readable) while a disc image is loaded, else 0x01.
uint32_t umd_drive_state();

// The uid of the callback sceUmdRegisterUMDCallBack registered; 0 for none.
uint32_t& umd_callback();

// The body of sceIoIoctl, shared with sceIoIoctlAsync: 0, 0x80010009 for a
// descriptor that is not open, or the error of a failed seek.
uint32_t io_ioctl(ambrel::GuestMemory& memory, uint32_t fd, uint32_t command, uint32_t in, uint32_t in_length,
                  uint32_t out, uint32_t out_length);

}  // namespace kelvane
