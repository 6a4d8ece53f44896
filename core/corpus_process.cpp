#include "core/corpus_abi.h"

namespace ambrel {

CorpusProcessState g_corpus_process{};

}  // namespace ambrel
