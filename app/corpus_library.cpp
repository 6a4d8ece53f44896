/*
 * Opens a shared library of translated code and decides whether this program can use it.
 * open_corpus_library loads it, looks up its three exports, then compares the ABI version and the
 * executable's digest, and hands back the registration function without calling it. The table of
 * member pointers serves the loading step: it keeps the members that the library binds to present
 * in the program.
 */
#include "app/corpus_library.h"

#include <tuple>

#include "core/allegrex_context.h"

namespace kelvane {

// The members that generated code calls directly. This table has external
// linkage, so every program that can open a corpus library links their
// definitions, and app/corpus_exports.list then exports them to the library.
using ambrel::AllegrexContext;
using ContextMembersForCorpusLibraries = std::tuple<
    decltype(&AllegrexContext::execute_vfpu_cross_quat),
    decltype(&AllegrexContext::execute_vfpu_horizontal),
    decltype(&AllegrexContext::execute_vfpu_vminmax),
    decltype(&AllegrexContext::execute_vfpu_vmmov), decltype(&AllegrexContext::execute_vfpu_vmscl),
    decltype(&AllegrexContext::execute_vfpu_vocp),
    decltype(&AllegrexContext::execute_vfpu_matrix_init),
    decltype(&AllegrexContext::write_vfpu_vector_with_destination_prefix),
    decltype(&AllegrexContext::vfpu_dot_psp), decltype(&AllegrexContext::vfpu_dot_prefixed),
    decltype(&AllegrexContext::vfpu_dot_mode)>;

// A const object at namespace scope has internal linkage by default; this earlier declaration is
// what makes the definition below external.
extern const ContextMembersForCorpusLibraries g_context_members_for_corpus_libraries;
// Taking each address forces the linker to keep that member's definition. An entry needs a
// matching one at the same position in the tuple type above.
const ContextMembersForCorpusLibraries g_context_members_for_corpus_libraries{
    &AllegrexContext::execute_vfpu_cross_quat,
    &AllegrexContext::execute_vfpu_horizontal,
    &AllegrexContext::execute_vfpu_vminmax,
    &AllegrexContext::execute_vfpu_vmmov,
    &AllegrexContext::execute_vfpu_vmscl,
    &AllegrexContext::execute_vfpu_vocp,
    &AllegrexContext::execute_vfpu_matrix_init,
    &AllegrexContext::write_vfpu_vector_with_destination_prefix,
    &AllegrexContext::vfpu_dot_psp,
    &AllegrexContext::vfpu_dot_prefixed,
    &AllegrexContext::vfpu_dot_mode};

std::optional<CorpusLibrary> open_corpus_library(const std::filesystem::path& path,
                                                 std::string_view expected, std::string& message) {
    std::string load_error;
    const platform::LibraryHandle handle = platform::load_library(path, load_error);
    if (handle == nullptr) {
        message = "LoadLibrary failed (error " + load_error + ")";
        return std::nullopt;
    }

    const auto abi_version = reinterpret_cast<CorpusAbiVersionFunction>(
        platform::library_symbol(handle, "kelvane_corpus_abi_version"));
    const auto executable = reinterpret_cast<CorpusExecutableFunction>(
        platform::library_symbol(handle, "kelvane_corpus_executable"));
    const auto register_corpus = reinterpret_cast<CorpusRegisterFunction>(
        platform::library_symbol(handle, "kelvane_corpus_register"));
    // All three exports are required before the first one is called, so a library that lacks one
    // runs none of them.
    if (abi_version == nullptr || executable == nullptr || register_corpus == nullptr) {
        message = "not a corpus library";
        return std::nullopt;
    }

    // The version is settled before the other exports are called, since a library built for
    // another ABI may not agree on what they do.
    const int version = abi_version();
    if (version != kCorpusAbiVersion) {
        message = "built for corpus ABI " + std::to_string(version) + ", this program speaks " +
                  std::to_string(kCorpusAbiVersion);
        return std::nullopt;
    }

    // An empty expected digest means that the caller accepts a library made from whichever
    // executable.
    if (!expected.empty()) {
        const char* digest = executable();
        // A null digest is read as empty text, which cannot equal the non-empty expected one, so
        // such a library is refused.
        const std::string_view generated_from = digest != nullptr ? digest : "";
        if (generated_from != expected) {
            message = "generated from another executable (" + std::string(generated_from) + ")";
            return std::nullopt;
        }
    }

    return CorpusLibrary{path, register_corpus, handle};
}

}  // namespace kelvane
