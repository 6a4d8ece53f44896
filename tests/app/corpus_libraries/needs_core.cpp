// A corpus library that calls a core function the program does not export to
// corpus libraries: it cannot be loaded.
#include <string>

#include "core/error.h"
#include "core/generated_code.h"

AMBREL_CORPUS_EXPORT int kelvane_corpus_abi_version() { return 1; }

AMBREL_CORPUS_EXPORT const char* kelvane_corpus_executable() {
    static const std::string digest = ambrel::hex32(0);
    return digest.c_str();
}

AMBREL_CORPUS_EXPORT void kelvane_corpus_register(ambrel::CorpusRuntime&) {}
