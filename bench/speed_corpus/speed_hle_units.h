// The hand-written corpus of the guest programs speed_hle_translated and
// speed_hle_translated_none: one unit of 0x4000 bytes from 0x08804000 that
// holds _start and main. It uses nothing but core/generated_code.h.
#pragma once

#include "core/corpus_abi.h"

namespace speed_hle {

void register_corpus(ambrel::CorpusRuntime& runtime);

}  // namespace speed_hle
