// The hand-written corpus of corpus_demo as a corpus library, with two extra
// exports through which the tests see what the library's units see of the
// VFPU dot-product mode.
#include "core/generated_code.h"
#include "corpus_demo_digest.h"
#include "tests/core/corpus_test_units/corpus_demo_units.h"

AMBREL_CORPUS_EXPORT int kelvane_corpus_abi_version() {
    return static_cast<int>(ambrel::kCorpusHostApiVersion);
}

AMBREL_CORPUS_EXPORT const char* kelvane_corpus_executable() { return kCorpusDemoSha256; }

AMBREL_CORPUS_EXPORT void kelvane_corpus_register(ambrel::CorpusRuntime& runtime) {
    corpus_demo::register_corpus(runtime);
}

AMBREL_CORPUS_EXPORT const uint8_t* corpus_test_dot_mode_byte() {
    return &ambrel::AllegrexContext::vfpu_dot_mode();
}

AMBREL_CORPUS_EXPORT float corpus_test_dot_product(const float* a, const float* b, uint32_t n) {
    return ambrel::gen::dot_product(a, b, n);
}
