// The copy of a save's files that the import, the backup and the export
// share: the regular files of one open folder into another, each a piece
// at a time (platform/atomic_file.h), so that a save of any size costs one
// piece of memory and a file that cannot be read, written or given memory
// is a failed copy with its reason, never an exception out of the menu.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::savedata {

// Copies the regular files of the folder open as `from` that are not links
// into the folder open as `to`, each with its write time, and flushes them
// to the disk; sub-folders are not part of a save, and a link could bring
// any host file it points at into the copy. Each file is opened without
// following a link and checked by its handle, so what is copied is what
// was checked; what is under a file's name in `to` is replaced. The save
// step hook (savedata/save_swap.h) sees `steps` + "copy <file>" and
// `steps` + "flush <file>". On false `error` says why: "cannot read " +
// `source_shown` when the folder cannot be listed, "cannot copy <file>: "
// and the reason for a file; files already copied stay.
bool copy_save_files(int from, const std::string& source_shown, int to, std::string_view steps, std::string& error);

}  // namespace kelvane::savedata
