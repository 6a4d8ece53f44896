// The linked corpus of this build holds no units: every guest instruction
// runs under the interpreter. A recompiler's output replaces this folder.
#include "core/linked_corpus.h"

namespace ambrel {

void register_generated_functions(CorpusRuntime&) {}

const char* generated_corpus_source_sha256() { return ""; }

}  // namespace ambrel
