#include "core/corpus_abi.h"
#include "core/runtime.h"

namespace ambrel {

namespace {

// Every table operation receives the CorpusRuntime that is the first part of
// a Runtime.
Runtime& as_runtime(CorpusRuntime& corpus) { return static_cast<Runtime&>(corpus); }
const Runtime& as_runtime(const CorpusRuntime& corpus) {
    return static_cast<const Runtime&>(corpus);
}

}  // namespace

// Slots 1 to 3 (chained calls, starvation boundary), 7 (cached import) and
// 10 (extra instruction) are filled by the code that provides them.
const CorpusHostApi& RuntimeCorpusHost::table() {
    static constexpr CorpusHostApi kTable{
        .version = kCorpusHostApiVersion,
        .chained_call = nullptr,
        .chained_unit_call = nullptr,
        .starvation_boundary = nullptr,
        .unsupported =
            [](CorpusRuntime& corpus, uint32_t pc, uint32_t word, const char* description) {
                as_runtime(corpus).unsupported(pc, word, description != nullptr ? description : "");
            },
        .arithmetic_overflow =
            [](CorpusRuntime& corpus, uint32_t pc, uint32_t word) {
                as_runtime(corpus).arithmetic_overflow(pc, word);
            },
        .stopped = [](const CorpusRuntime& corpus) { return as_runtime(corpus).stopped(); },
        .cached_import = nullptr,
        .capture_context = &capture_runtime_execution_context,
        .context_matches = &runtime_execution_context_matches,
        .extra_instruction = nullptr,
        .load_word_left =
            [](CorpusRuntime& corpus, uint32_t address, uint32_t reg) {
                return as_runtime(corpus).memory.aot_load_word_left(address, reg);
            },
        .load_word_right =
            [](CorpusRuntime& corpus, uint32_t address, uint32_t reg) {
                return as_runtime(corpus).memory.aot_load_word_right(address, reg);
            },
        .store_word_left =
            [](CorpusRuntime& corpus, uint32_t address, uint32_t reg) {
                as_runtime(corpus).memory.aot_store_word_left(address, reg);
            },
        .store_word_right =
            [](CorpusRuntime& corpus, uint32_t address, uint32_t reg) {
                as_runtime(corpus).memory.aot_store_word_right(address, reg);
            },
        // The name goes straight into the name store: no string per call.
        .register_function =
            [](CorpusRuntime& corpus, uint32_t address, RecompiledFunction function,
               const char* name) {
                as_runtime(corpus).register_function_named(
                    address, function, name != nullptr ? std::string_view(name) : std::string_view());
            },
        .register_unit =
            [](CorpusRuntime& corpus, uint32_t unit, uint32_t base, uint32_t size,
               RecompiledFunction wrapper, UnitEntry entry) {
                as_runtime(corpus).register_generated_unit(unit, base, size, wrapper, entry);
            },
    };
    return kTable;
}

const CorpusHostApi& corpus_host_api() { return RuntimeCorpusHost::table(); }

}  // namespace ambrel
