// Corpus libraries: an edition's translated code built as a shared library of
// its own. The library's units call AllegrexContext members directly, and
// they must reach the program's own copies: the VFPU dot-product mode is a
// process-wide byte behind AllegrexContext::vfpu_dot_mode(), and a second copy
// inside the library would never see the mode the program selects. So a
// program that links vesk_app exports those members (app/corpus_exports.list)
// and a corpus library leaves them undefined, to be bound to the program's
// when it is loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/corpus_abi.h"
#include "platform/dynamic_library.h"

namespace kelvane {

// The library's exports, with C linkage.
using CorpusAbiVersionFunction = int (*)();
using CorpusExecutableFunction = const char* (*)();
using CorpusRegisterFunction = void (*)(ambrel::CorpusRuntime&);

// The version word of the host table that a corpus is compiled against.
inline constexpr int kCorpusAbiVersion = static_cast<int>(ambrel::kCorpusHostApiVersion);

// An accepted library. It stays loaded for the rest of the process: the
// runtime holds its functions, so destroying this record frees only the path.
struct CorpusLibrary {
    std::filesystem::path path;
    CorpusRegisterFunction register_corpus = nullptr;
    platform::LibraryHandle handle = nullptr;
};

// Loads the library and accepts it only when it exports the three functions,
// speaks corpus ABI 1 and, unless `expected` is empty, was generated from the
// executable with that digest. Otherwise returns nothing with the reason in
// `message`; a refused library stays loaded. Never throws for a bad library.
std::optional<CorpusLibrary> open_corpus_library(const std::filesystem::path& path,
                                                 std::string_view expected, std::string& message);

}  // namespace kelvane
