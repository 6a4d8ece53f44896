// A corpus library built for another version of the corpus interface.
#include "core/generated_code.h"

AMBREL_CORPUS_EXPORT int kelvane_corpus_abi_version() { return 2; }

AMBREL_CORPUS_EXPORT const char* kelvane_corpus_executable() { return ""; }

AMBREL_CORPUS_EXPORT void kelvane_corpus_register(ambrel::CorpusRuntime&) {}
