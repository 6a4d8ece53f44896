// A library with two of the three corpus exports.
#include "core/generated_code.h"

AMBREL_CORPUS_EXPORT int kelvane_corpus_abi_version() { return 1; }

AMBREL_CORPUS_EXPORT const char* kelvane_corpus_executable() { return ""; }
