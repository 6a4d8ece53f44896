// The synchronous IoFileMgrForUser handlers for files and directories: open,
// close, read, write and seek, the current directory, status queries, the
// directory listings, and making, removing and renaming on the memory stick.
// Their registration groups (register_file_handlers and
// register_directory_handlers) are declared with register_io in
// io/open_files.h.
//
// The records the PSP defines for file status and directory entries are laid
// out here, little-endian, byte for byte.
#pragma once

#include <cstdint>
#include <ctime>

namespace ambrel {
class GuestMemory;
}

namespace kelvane {

struct DirEntry;

// The status record, written whole.
inline constexpr uint32_t kStatRecordSize = 88;
// The directory-entry record as far as sceIoDread writes it: the status
// record, then the name field; the private pointer after it is left alone.
inline constexpr uint32_t kDirEntryNameOffset = kStatRecordSize;
inline constexpr uint32_t kDirEntryNameSize = 256;
inline constexpr uint32_t kDirEntryWrittenSize = kDirEntryNameOffset + kDirEntryNameSize;

inline constexpr uint32_t kStatModeDirectory = 0x11FF;
inline constexpr uint32_t kStatModeFile = 0x21FF;
inline constexpr uint32_t kStatAttributesDirectory = 0x17;
inline constexpr uint32_t kStatAttributesFile = 0x27;

// Writes the 88-byte status record at `address`; its three times are `now`
// in the host's local time. False, with nothing written, when the record
// does not lie in guest memory.
bool write_stat_record(ambrel::GuestMemory& memory, uint32_t address, bool is_dir, uint64_t size,
                       uint32_t lba, std::time_t now);

// Writes the status record and the 256-byte name field of a directory
// entry; a name of 256 bytes or more is cut to 256 with no terminating zero.
// False, with nothing written, when the 344 bytes do not lie in guest memory.
bool write_dir_entry_record(ambrel::GuestMemory& memory, uint32_t address, const DirEntry& entry,
                            std::time_t now);

}  // namespace kelvane
