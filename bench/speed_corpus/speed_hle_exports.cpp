// The corpus of the speed programs as a corpus library, built once for each
// program: the build names the digest header and constant of the one it is for.
#include "core/generated_code.h"
#include SPEED_CORPUS_DIGEST_HEADER
#include "bench/speed_corpus/speed_hle_units.h"

AMBREL_CORPUS_EXPORT int kelvane_corpus_abi_version() { return static_cast<int>(ambrel::kCorpusHostApiVersion); }

AMBREL_CORPUS_EXPORT const char* kelvane_corpus_executable() { return SPEED_CORPUS_DIGEST; }

AMBREL_CORPUS_EXPORT void kelvane_corpus_register(ambrel::CorpusRuntime& runtime) { speed_hle::register_corpus(runtime); }
