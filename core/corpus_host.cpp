/*
 * Fills the table of host operations through which separately compiled code calls into the
 * runtime. Most entries turn the CorpusRuntime they are given back into the full Runtime and
 * forward to one of its members, so they hold no state of their own. Null text pointers are
 * replaced on the way, because the code behind the table works with string views.
 */
#include "core/corpus_abi.h"
#include "core/extra_instructions.h"
#include "core/runtime.h"

namespace ambrel {

namespace {

// Every table operation receives the CorpusRuntime that is the first part of
// a Runtime.
Runtime& as_runtime(CorpusRuntime& corpus) { return static_cast<Runtime&>(corpus); }
// Serves the stopped entry, which receives its runtime as const. The cast is unchecked in both
// overloads: an object that is not part of a Runtime makes the behaviour undefined.
const Runtime& as_runtime(const CorpusRuntime& corpus) {
    return static_cast<const Runtime&>(corpus);
}

}  // namespace

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// the table. The initialisers are named, and C++ requires them in the order the members are
// declared, so a new slot has to be added at the same place in both.
const CorpusHostApi& RuntimeCorpusHost::table() {
    // Being constexpr and static, the table is built at compile time and outlives its callers, so
    // returning a reference to it is sound.
    static constexpr CorpusHostApi kTable{
        .version = kCorpusHostApiVersion,
        .chained_call =
            [](CorpusRuntime& corpus, AllegrexContext& ctx, AotFastView* view) {
                return as_runtime(corpus).invoke_chained_call(ctx, view);
            },
        .chained_unit_call =
            [](CorpusRuntime& corpus, AllegrexContext& ctx, uint32_t unit, AotFastView* view) {
                return as_runtime(corpus).invoke_chained_unit(ctx, unit, view);
            },
        .starvation_boundary =
            [](CorpusRuntime& corpus, AllegrexContext& ctx) {
                return as_runtime(corpus).run_starvation_boundary(ctx);
            },
        .unsupported =
            [](CorpusRuntime& corpus, uint32_t pc, uint32_t word, const char* description) {
                as_runtime(corpus).unsupported(pc, word, description != nullptr ? description : "");
            },
        .arithmetic_overflow =
            [](CorpusRuntime& corpus, uint32_t pc, uint32_t word) {
                as_runtime(corpus).arithmetic_overflow(pc, word);
            },
        .stopped = [](const CorpusRuntime& corpus) { return as_runtime(corpus).stopped(); },
        .cached_import =
            [](CorpusRuntime& corpus, uint32_t index, const char* module, uint32_t nid,
               AllegrexContext& ctx) {
                // Building a string_view from a null pointer is undefined, hence the test before
                // the conversion.
                as_runtime(corpus).invoke_import_cached(
                    index, module != nullptr ? std::string_view(module) : std::string_view(), nid,
                    ctx);
            },
        .capture_context = &capture_runtime_execution_context,
        .context_matches = &runtime_execution_context_matches,
        .extra_instruction =
            [](CorpusRuntime& corpus, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
                // A free function rather than a Runtime member, so it takes the full runtime as an
                // argument.
                execute_extra_instruction(as_runtime(corpus), ctx, pc, word);
            },
        .load_word_left =
            [](CorpusRuntime& corpus, uint32_t address, uint32_t reg) {
                // The four partial-word operations go to the runtime's memory object. The loads
                // take the register's present value and return the new one, since such a load
                // replaces only part of the register.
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

// Yields the same object on each call, so the address can be kept in a runtime's host_api.
const CorpusHostApi& corpus_host_api() { return RuntimeCorpusHost::table(); }

}  // namespace ambrel
