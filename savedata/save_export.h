// Save export: the game's player-profile saves copied into a new folder laid
// out like a memory stick (<long title> saves <time stamp>/PSP/SAVEDATA/…),
// ready to be copied onto a PSP or imported elsewhere. A plain save's copy is
// re-written in cipher mode 5, as a PSP writes it, when the console's keys
// and the game's key are known; the saves in the memory stick are never
// changed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "savedata/save_checks.h"

namespace kelvane::savedata {

struct ExportResult {
    // Every save found was copied.
    bool ok = false;
    // Why the export stopped; with ok, the text of the last re-write that
    // failed, if any.
    std::string message;
    // Empty when the export stopped before choosing it.
    std::filesystem::path folder;
    // Save folder names copied, in table order.
    std::vector<std::string> exported;
    // Those re-written in cipher mode 5.
    std::vector<std::string> encrypted;
};

ExportResult export_saves(const std::filesystem::path& memory_stick, const std::filesystem::path& destination,
                          SystemTime time);

}  // namespace kelvane::savedata
