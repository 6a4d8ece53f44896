// A corpus library that names no executable at all.
#include "core/generated_code.h"

AMBREL_CORPUS_EXPORT int kelvane_corpus_abi_version() { return 1; }

AMBREL_CORPUS_EXPORT const char* kelvane_corpus_executable() { return nullptr; }

AMBREL_CORPUS_EXPORT void kelvane_corpus_register(ambrel::CorpusRuntime&) {}
