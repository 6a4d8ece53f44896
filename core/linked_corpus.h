// The corpus linked into the program: its registration and the digest of the
// executable it was generated from. Both are defined by the generated code in
// corpus/; a corpus library carries its own copies behind its exports.
#pragma once

#include "core/corpus_abi.h"

namespace ambrel {

// Registers every unit first and then every import-stub thunk, through host
// operations 16 and 15 only; a runtime is registered once, before it runs.
void register_generated_functions(CorpusRuntime& runtime);

// 64 lower-case hexadecimal digits; empty when no corpus is linked.
const char* generated_corpus_source_sha256();

}  // namespace ambrel
