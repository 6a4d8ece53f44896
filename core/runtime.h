// The one object that owns the emulated machine: guest memory, the NID
// registry, the CPU context, the tables that say which host function runs
// for which guest address, the HLE handler table, the stop state and the
// game root. Generated code sees it through its first part, CorpusRuntime,
// whose layout is the corpus binary interface; the host operations convert
// that reference back to the Runtime at the same address.
//
// Access: the dispatch loop is part of this class. The lookups and tables are
// private; the core's own non-member code (the host table, diagnostics) and
// the core's tests read them through RuntimeInternals at the end of this
// header. Everything else uses the public interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/allegrex_context.h"
#include "core/corpus_abi.h"
#include "core/guest_memory.h"
#include "core/nid_registry.h"
#include "core/runtime_hooks.h"
#include "core/runtime_names.h"

namespace ambrel {

class Runtime;

using NativeFastPath = void (*)(Runtime&, AllegrexContext&);
using HleHandler = std::function<void(Runtime&, AllegrexContext&)>;

// The runtime's constant table of host operations, shared by all runtimes
// (corpus_host.cpp). Only valid with a CorpusRuntime that is the first part
// of a Runtime.
struct RuntimeCorpusHost {
    static const CorpusHostApi& table();
};

// A table of function pointers that comes zero-filled (all null) from the
// host: a table over megabytes of guest addresses costs only the pages that
// hold registered functions. Null function pointers are all-zero bits on
// every platform this program builds for.
class FunctionTable {
public:
    FunctionTable() = default;
    explicit FunctionTable(size_t length);

    size_t size() const { return length; }
    bool empty() const { return length == 0; }
    RecompiledFunction& operator[](size_t index) { return entries.get()[index]; }
    RecompiledFunction operator[](size_t index) const { return entries.get()[index]; }
    const RecompiledFunction* begin() const { return entries.get(); }
    const RecompiledFunction* end() const { return entries.get() + length; }
    void swap(FunctionTable& other) noexcept {
        entries.swap(other.entries);
        std::swap(length, other.length);
    }

private:
    struct Free {
        void operator()(RecompiledFunction* p) const { std::free(p); }
    };
    std::unique_ptr<RecompiledFunction[], Free> entries;
    size_t length = 0;
};

// Entries per growth step of the dense tables: 1 MiB of guest addresses.
inline constexpr uint32_t kDenseChunkEntries = 0x40000;

// The import cache grows to cover a thunk index up to this many entries; a
// thunk with a larger index is resolved by name on every call. The index is a
// constant of the corpus, which numbers its thunks from 0 (a few hundred).
inline constexpr uint32_t kMaxImportCacheEntries = 0x10000;

class Runtime : public CorpusRuntime {
public:
    struct FunctionEntry {
        RecompiledFunction function;
        // Held in the runtime's name store, one use per entry.
        std::string_view name;
    };

    struct TransparentStringHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    using HleModuleHandlers = std::unordered_map<uint32_t, HleHandler>;
    using HleHandlerTable =
        std::unordered_map<std::string, HleModuleHandlers, TransparentStringHash, std::equal_to<>>;

    // Reads the chaining, counting and histogram switches once, here.
    explicit Runtime(uint32_t ram_size);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    NidRegistry& nids() { return nid_registry; }
    const NidRegistry& nids() const { return nid_registry; }
    AllegrexContext& cpu() { return context; }
    const AllegrexContext& cpu() const { return context; }

    // --- dispatch (dispatch.cpp) ---

    // Runs guest code from the entry until the runtime stops or max_dispatches
    // passes were made; stop_reason says why. An Error raised by a dispatched
    // function or the interpreter leaves as a new Error naming where it
    // happened; other exceptions pass through unchanged.
    void run(uint32_t entry, uint64_t max_dispatches);
    // Host slots 1 and 2: run generated code at ctx.pc under the depth limit.
    // False: the caller returns toward the dispatch loop at once.
    bool invoke_chained_call(AllegrexContext& ctx, AotFastView* view);
    bool invoke_chained_unit(AllegrexContext& ctx, uint32_t unit, AotFastView* view);
    // Host slot 3: false when the starvation hook switched the guest thread.
    bool run_starvation_boundary(AllegrexContext& ctx);
    // One unit of dispatch work; false when the starvation hook switched the
    // guest thread.
    bool account_dispatch_work(AllegrexContext& ctx, bool allow_hook);
    // False when the interpreter is off or cannot run at ctx.pc.
    bool run_interpreter_fallback(AllegrexContext& ctx);
    // Calls the function registered at the address once, outside the loop.
    bool invoke_isolated_aot(uint32_t address, AllegrexContext& ctx);

    // --- HLE binding and import calls (hle_binding.cpp) ---

    // Rebinding a pair replaces the handler in place, so cached calls see it.
    void register_hle(std::string module, uint32_t nid, HleHandler handler);
    // Binds the runtime's own import thunk at a free stub; false when the
    // address is 0 or something is registered there already.
    bool register_import_stub(uint32_t stub, std::string module, uint32_t nid);
    // Host slot 7: the handler of (module, NID), cached under the thunk index.
    void invoke_import_cached(uint32_t index, std::string_view module, uint32_t nid,
                              AllegrexContext& ctx);
    void invoke_import(std::string_view module, uint32_t nid, AllegrexContext& ctx);
    // Prints the HLE call counts to the error stream when the histogram is on.
    void report_hle_histogram(uint64_t limit) const;
    // Highest count first, equal counts by key.
    std::vector<std::pair<std::string, uint64_t>> hle_histogram() const;

    // Throws Error for a null function.
    void register_function(uint32_t address, RecompiledFunction function, std::string name);
    // Invalid calls are ignored without report; an inconsistent geometry
    // switches unit dispatch off for the life of the runtime.
    void register_generated_unit(uint32_t unit, uint32_t base, uint32_t size,
                                 RecompiledFunction wrapper, UnitEntry entry);
    bool has_function(uint32_t pc) const { return lookup_function(pc) != nullptr; }
    uint64_t function_count() const { return functions.size(); }
    // Changes with every registration or removal of a function or a generated
    // unit, to a value that no other runtime of the process ever had: code
    // that remembers where functions are (the interpreter's blocks, the
    // dispatch loop's lookups) knows from it when to forget.
    uint64_t registration_epoch() const { return registrations; }
    // A number that no other runtime of the process has.
    uint64_t serial() const { return serial_number; }
    // Removes every function registered under an address in [begin, end).
    void unregister_functions(uint32_t begin, uint32_t end);
    // A null function erases the fast path at pc.
    void register_native_fast_path(uint32_t pc, NativeFastPath function);
    void invoke_native_fast_path(uint32_t pc, AllegrexContext& ctx);

    // The last reason wins; nothing is printed.
    void stop(std::string reason);
    bool stopped() const { return stop_requested; }
    const std::string& stop_reason() const { return stop_message; }
    // Asks the unsupported-instruction hook first; stops when it declines.
    void unsupported(uint32_t pc, uint32_t word, const std::string& description);
    void arithmetic_overflow(uint32_t pc, uint32_t word);

    // The root becomes the weakly canonical path; on failure it is unchanged.
    void set_game_root(std::filesystem::path path);
    const std::filesystem::path& game_root() const { return root; }
    // Maps a PSP path below the game root; the result never leaves it.
    std::filesystem::path translate_path(const std::string& guest_path) const;

    GuestMemory memory;

private:
    friend struct RuntimeCorpusHost;
    friend struct RuntimeInternals;

    void register_function_named(uint32_t address, RecompiledFunction function,
                                 std::string_view name);
    // Packs the name store afresh once freed names take up most of it.
    void compact_names_if_worth_it();

    struct PlainLoop;
    template <bool CountPcs>
    void run_plain_loop(uint64_t max_dispatches, bool strict_pc_progress);
    template <bool CountPcs>
    bool run_pass(PlainLoop& loop, uint64_t& n);
    template <bool CountPcs>
    void call_pass(RecompiledFunction function, uint32_t pc, int32_t uid);
    // Reports, starvation accounting and the progress test after the pass at
    // pc; n counts it.
    void end_pass(PlainLoop& loop, uint64_t& n, uint32_t pc);
    bool run_interpreter_fallback(AllegrexContext& ctx, PlainLoop* loop);
    bool unit_of(uint32_t pc, uint32_t& unit) const;
    bool account_uncounted_work(AllegrexContext& ctx, bool allow_hook);
    bool starvation_due(AllegrexContext& ctx);
    bool call_starvation_hook(AllegrexContext& ctx);
    template <typename Callee>
    bool run_chained(AllegrexContext& ctx, uint32_t pc, Callee&& callee);
    // The message of an Error raised by the function dispatched at pc.
    std::string dispatch_failure(const char* what, uint32_t pc) const;
    // The stop reason of a pass at pc that left the pc unchanged.
    std::string unchanged_pc_reason(uint32_t pc) const;

    // The handlers now running, innermost first, linked through their calls'
    // stack frames. A rebinding of one of them waits until the outermost call
    // returns, so that a handler may rebind its own pair without destroying
    // the function object that is executing.
    struct RunningHle {
        const HleHandler* handler;
        RunningHle* outer;
    };
    struct PendingHle {
        HleHandler* target;
        HleHandler handler;
    };

    static std::string hle_key(std::string_view module, uint32_t nid);
    static void import_stub_thunk(CorpusRuntime& corpus, AllegrexContext& ctx);
    const HleHandler* find_hle(std::string_view module, uint32_t nid) const;
    void count_hle_call(std::string_view module, uint32_t nid);
    void call_hle(const HleHandler& handler, AllegrexContext& ctx);
    void stop_missing_import(std::string_view module, uint32_t nid);
    void apply_pending_hle() noexcept;

    bool dense_index(uint32_t masked, size_t& index) const;
    void grow_dense_tables(uint32_t new_base, size_t new_length);
    RecompiledFunction lookup_generated_unit(uint32_t pc) const;
    RecompiledFunction lookup_function(uint32_t pc) const;
    const FunctionEntry* lookup_entry(uint32_t pc) const;

    NidRegistry nid_registry;
    AllegrexContext context{};
    std::unordered_map<uint32_t, FunctionEntry> functions;
    FunctionTable dense_functions;
    FunctionTable dense_generated;
    // Copies of the dense tables for RuntimeInternals, made when asked for.
    mutable std::vector<RecompiledFunction> dense_functions_copy;
    mutable std::vector<RecompiledFunction> dense_generated_copy;
    std::array<RecompiledFunction, kMaxUnits> unit_wrappers{};
    std::array<UnitEntry, kMaxUnits> unit_entries{};
    uint32_t unit_origin = 0;
    uint32_t unit_stride = 0;
    uint32_t dense_base = 0;
    HleHandlerTable hle_handlers;
    std::unordered_map<uint32_t, NativeFastPath> native_fast_paths;
    std::vector<const HleHandler*> import_cache;
    std::filesystem::path root;
    bool stop_requested = false;
    std::string stop_message;
    bool hle_histogram_enabled = false;
    std::unordered_map<std::string, uint64_t> hle_calls;
    NameStore names;
    uint64_t serial_number = 0;
    uint64_t registrations = 0;
    RunningHle* running_hle = nullptr;
    std::vector<PendingHle> pending_hle;
};

static_assert(std::is_base_of_v<CorpusRuntime, Runtime>);
static_assert(!std::is_polymorphic_v<Runtime>, "generated code relies on the CorpusRuntime prefix");

// Every pass and chained call counts here, so the counting is inline and
// only a due hook leaves it.
inline bool Runtime::account_dispatch_work(AllegrexContext& ctx, bool allow_hook) {
    if (dispatch_counting) {
        ++total_call_count;
    }
    return account_uncounted_work(ctx, allow_hook);
}

inline bool Runtime::account_uncounted_work(AllegrexContext& ctx, bool allow_hook) {
    const uint64_t interval = g_corpus_process.starvation_interval;
    if (interval == 0) {
        return true;
    }
    ++dispatch_work;
    if (dispatch_work < interval || !allow_hook || runtime_hooks().starvation == nullptr) {
        return true;
    }
    return starvation_due(ctx);
}

inline bool Runtime::dense_index(uint32_t masked, size_t& index) const {
    if (masked < dense_base) {
        return false;
    }
    const uint32_t offset = masked - dense_base;
    if ((offset & 3) != 0 || (offset >> 2) >= dense_functions.size()) {
        return false;
    }
    index = offset >> 2;
    return true;
}

inline bool Runtime::unit_of(uint32_t pc, uint32_t& unit) const {
    if (!direct_chain || unit_stride == 0) {
        return false;
    }
    const uint32_t masked = pc & kGuestAddressMask;
    if (masked < unit_origin) {
        return false;
    }
    const uint32_t offset = masked - unit_origin;
    unit = unit_stride == 0x4000 ? offset >> 14 : offset / unit_stride;
    return unit < kMaxUnits;
}

inline RecompiledFunction Runtime::lookup_generated_unit(uint32_t pc) const {
    uint32_t unit = 0;
    return unit_of(pc, unit) ? unit_wrappers[unit] : nullptr;
}

// Inside the dense range the table answers alone, even with null: the map is
// only the fallback for unaligned addresses and those outside the tables.
inline RecompiledFunction Runtime::lookup_function(uint32_t pc) const {
    size_t index = 0;
    if (dense_index(pc & kGuestAddressMask, index)) {
        return dense_functions[index];
    }
    const auto found = functions.find(pc);
    return found != functions.end() ? found->second.function : nullptr;
}

inline const Runtime::FunctionEntry* Runtime::lookup_entry(uint32_t pc) const {
    const auto found = functions.find(pc);
    return found != functions.end() ? &found->second : nullptr;
}

// The general registers by their conventional names, appended to the
// messages of errors raised while guest code runs.
std::string dump_guest_registers(const AllegrexContext& ctx);

// Read-only access to the runtime's tables for the core's diagnostics and tests.
struct RuntimeInternals {
    static std::string dispatch_failure(const Runtime& r, const char* what, uint32_t pc) {
        return r.dispatch_failure(what, pc);
    }
    static std::string unchanged_pc_reason(const Runtime& r, uint32_t pc) {
        return r.unchanged_pc_reason(pc);
    }
    static RecompiledFunction lookup_function(const Runtime& r, uint32_t pc) {
        return r.lookup_function(pc);
    }
    static RecompiledFunction lookup_generated_unit(const Runtime& r, uint32_t pc) {
        return r.lookup_generated_unit(pc);
    }
    static const Runtime::FunctionEntry* lookup_entry(const Runtime& r, uint32_t pc) {
        return r.lookup_entry(pc);
    }
    // Copies as of the call: valid until the next call for the same table.
    static const std::vector<RecompiledFunction>& dense_functions(const Runtime& r) {
        r.dense_functions_copy.assign(r.dense_functions.begin(), r.dense_functions.end());
        return r.dense_functions_copy;
    }
    static const std::vector<RecompiledFunction>& dense_generated(const Runtime& r) {
        r.dense_generated_copy.assign(r.dense_generated.begin(), r.dense_generated.end());
        return r.dense_generated_copy;
    }
    static uint32_t dense_base(const Runtime& r) { return r.dense_base; }
    static uint32_t unit_origin(const Runtime& r) { return r.unit_origin; }
    static uint32_t unit_stride(const Runtime& r) { return r.unit_stride; }
    static RecompiledFunction unit_wrapper(const Runtime& r, uint32_t unit) {
        return r.unit_wrappers.at(unit);
    }
    static UnitEntry unit_entry(const Runtime& r, uint32_t unit) { return r.unit_entries.at(unit); }
    static size_t import_cache_size(const Runtime& r) { return r.import_cache.size(); }
    static const HleHandler* import_cache_entry(const Runtime& r, size_t index) {
        return index < r.import_cache.size() ? r.import_cache[index] : nullptr;
    }
    static bool hle_histogram_enabled(const Runtime& r) { return r.hle_histogram_enabled; }
    static uint64_t name_bytes(const Runtime& r) { return r.names.bytes(); }
};

}  // namespace ambrel
