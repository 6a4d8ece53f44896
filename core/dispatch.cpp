// The dispatch loop, the chained calls through which translated code calls
// translated code, and the accounting of dispatch work that gives the kernel
// control at regular intervals.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch_loops.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"

namespace ambrel {

namespace {

constexpr const char* kRegisterNames[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
    "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
    "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

uint64_t saturating_add(uint64_t value, uint64_t step) {
    return value > UINT64_MAX - step ? UINT64_MAX : value + step;
}

const char* message_or_unknown(const char* what) {
    return what != nullptr && what[0] != '\0' ? what : "Unknown exception";
}

// An import thunk is registered under its module and NID; a message names the
// function as the NID table does, so the reader sees which call failed.
std::string function_name(const NidRegistry& nids, std::string_view registered) {
    constexpr std::string_view kSeparator = "::0x";
    const size_t separator = registered.find(kSeparator);
    const std::string_view digits =
        separator == std::string_view::npos ? std::string_view{} : registered.substr(separator + kSeparator.size());
    if (separator == 0 || digits.size() != 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        return std::string(registered);
    }
    const std::string module(registered.substr(0, separator));
    const auto nid = static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
    const std::optional<std::string> name = nids.resolve(module, nid);
    return name ? module + "::" + *name : std::string(registered);
}

// Puts chain_depth back however the callee leaves, an exception included.
class ChainDepthScope {
public:
    ChainDepthScope(uint32_t& depth, uint32_t before) : depth(depth), before(before) {
        depth = before + 1;
    }
    ~ChainDepthScope() { depth = before; }
    ChainDepthScope(const ChainDepthScope&) = delete;
    ChainDepthScope& operator=(const ChainDepthScope&) = delete;

private:
    uint32_t& depth;
    uint32_t before;
};

// The progress line and the heartbeat share one due number, so that a pass
// with neither due costs one comparison.
struct PlainLoopReports {
    uint64_t progress_interval = 0;
    RuntimeHeartbeatHook heartbeat = nullptr;
    uint64_t heartbeat_interval = 0;
    uint64_t next_progress = 0;
    uint64_t next_heartbeat = 0;
    uint64_t next_report = 0;
};

}  // namespace

std::string dump_guest_registers(const AllegrexContext& ctx) {
    std::string text = "\n  gpr:";
    for (uint32_t i = 0; i < 32; ++i) {
        if (i % 8 == 0) {
            text += "\n   ";
        }
        text += ' ';
        text += kRegisterNames[i];
        text += '=';
        text += hex32(ctx.gpr[i]);
    }
    text += "\n  (r2/r4-r7/r29/r31 may be stale: hot-register cache not flushed on unwind)";
    return text;
}

void Runtime::run(uint32_t entry, uint64_t max_dispatches) {
    stop_requested = false;
    stop_message.clear();
    context.pc = entry;
    // Chosen once per call, so that the plain loop carries no diagnostics.
    const DispatchSwitches switches = read_dispatch_switches();
    switch (switches.loop) {
    case DispatchLoopKind::Plain:
        // The count-pc list is fixed before the first pass of the process; a
        // plain loop without it carries no test for it.
        if (counted_pcs().count != 0) {
            run_plain_loop<true>(max_dispatches, switches.strict_pc_progress);
        } else {
            run_plain_loop<false>(max_dispatches, switches.strict_pc_progress);
        }
        break;
    case DispatchLoopKind::ProfileWindow:
        run_profile_window(*this, switches, max_dispatches);
        break;
    case DispatchLoopKind::Diagnostic:
        run_diagnostic_loop(*this, switches, max_dispatches);
        break;
    }
}

std::string Runtime::dispatch_failure(const char* what, uint32_t pc) const {
    const FunctionEntry* entry = lookup_entry(pc);
    const AllegrexContext& ctx = context;
    return std::string(message_or_unknown(what)) + " while executing " +
           (entry != nullptr ? function_name(nid_registry, entry->name) : std::string("unknown")) +
           " dispatch=" + hex32(pc) + " guest_pc=" + hex32(ctx.pc) + " (a0=" + hex32(ctx.gpr[4]) +
           ", a1=" + hex32(ctx.gpr[5]) + ", a2=" + hex32(ctx.gpr[6]) + ", a3=" + hex32(ctx.gpr[7]) +
           ", sp=" + hex32(ctx.gpr[29]) + ", ra=" + hex32(ctx.gpr[31]) + ")" +
           dump_guest_registers(ctx);
}

std::string Runtime::unchanged_pc_reason(uint32_t pc) const {
    const FunctionEntry* entry = lookup_entry(pc);
    return "Recompiled function returned without changing PC: " +
           (entry != nullptr ? function_name(nid_registry, entry->name) : std::string("unknown")) + " at " +
           hex32(pc);
}

// The plain loop's count of passes and the numbers at which its reports are
// due. An interpreted pass that reaches registered code hands over to
// next_interpreted_pass, which ends the pass and makes the ones that follow
// with the loop's own steps, so that the interpreter can go on with the next
// interpreted pass instead of leaving and entering again around every
// import call.
struct Runtime::PlainLoop final : InterpretedPasses {
    enum class Resume : uint8_t {
        // The pass the loop began is the one running.
        none,
        // The passes were made up to a boundary: the loop goes on from its test.
        boundary,
        // The runtime was stopped because no pass could run: the loop ends.
        stop,
        // The pass running is an interpreted one that began at pass_pc.
        interpreted,
    };

    PlainLoop(Runtime& runtime, uint64_t max_dispatches, bool strict_pc_progress)
        : runtime(runtime),
          max_dispatches(max_dispatches),
          strict_pc_progress(strict_pc_progress),
          starvation_accounting(runtime_hooks().starvation != nullptr &&
                                runtime_hooks().starvation_interval != 0) {
        reports.progress_interval = read_progress_interval();
        reports.heartbeat = runtime_hooks().heartbeat;
        reports.heartbeat_interval = reports.heartbeat != nullptr ? runtime_hooks().heartbeat_interval : 0;
        // A report that is off is never due; the tests in report_passes keep
        // that exact even at the last number.
        reports.next_progress = reports.progress_interval != 0 ? reports.progress_interval : UINT64_MAX;
        reports.next_heartbeat = reports.heartbeat != nullptr ? reports.heartbeat_interval : UINT64_MAX;
        reports.next_report = std::min(reports.next_progress, reports.next_heartbeat);
    }

    bool next_interpreted_pass(AllegrexContext& ctx) override;
    void no_interpreted_pass(AllegrexContext& ctx) override;
    // What is registered at pc, its unit's wrapper first: remembered by
    // address while no registration changes, so that the passes of a loop
    // around an import call (the stub, and the return address in the unit
    // that the stubs take out of unit dispatch) are found without the unit
    // and table look-ups.
    RecompiledFunction registered_at(uint32_t pc);
    // The function a pass at pc calls: what is registered there, or else
    // what the missing-function hook registers when it says yes.
    RecompiledFunction function_at(AllegrexContext& ctx, uint32_t pc);

    struct RememberedLookup {
        uint32_t pc = 0;
        // Never a registration epoch: every runtime's starts above it.
        uint64_t registrations = 0;
        RecompiledFunction function = nullptr;
    };
    static constexpr uint32_t kRememberedLookups = 8;

    Runtime& runtime;
    const uint64_t max_dispatches;
    const bool strict_pc_progress;
    const bool starvation_accounting;
    PlainLoopReports reports;
    // Passes made.
    uint64_t n = 0;
    uint32_t pass_pc = 0;
    Resume resume = Resume::none;
    // While the loop's own steps run inside the interpreter: what they
    // throw leaves the run as it would from the loop.
    bool in_loop_steps = false;
    RememberedLookup remembered[kRememberedLookups];
};

template <bool CountPcs>
void Runtime::run_plain_loop(uint64_t max_dispatches, bool strict_pc_progress) {
    PlainLoop loop(*this, max_dispatches, strict_pc_progress);
    // Apart from the loop's record, which the interpreter is handed, so that
    // it stays in a register over the calls of other passes.
    uint64_t n = 0;
    while (n < max_dispatches && !stop_requested && run_pass<CountPcs>(loop, n)) {
    }
    report_dispatch_count_if_enabled(n, chained_call_count, context.pc);
    report_interpreter_stats(20);
    if (max_dispatches != 0 && !stop_requested) {
        stop("Dispatch limit reached at " + hex32(context.pc));
    }
}

template <bool CountPcs>
[[gnu::always_inline]] inline void Runtime::call_pass(RecompiledFunction function, uint32_t pc, int32_t uid) {
    const RuntimeHooks& hooks = runtime_hooks();
    AllegrexContext& ctx = context;
    set_runtime_dispatch_pc(pc);
    if constexpr (CountPcs) {
        count_dispatched_pc(pc);
    }
    if (hooks.pre_dispatch != nullptr) {
        hooks.pre_dispatch(*this, ctx, pc, uid);
    }
    try {
        function(*this, ctx);
    } catch (const Error& error) {
        throw Error(dispatch_failure(error.what(), pc));
    }
    if (hooks.post_dispatch != nullptr && !stop_requested) {
        hooks.post_dispatch(*this, ctx, pc, uid);
    }
}

// False: the loop ends.
template <bool CountPcs>
[[gnu::always_inline]] inline bool Runtime::run_pass(PlainLoop& loop, uint64_t& n) {
    const RuntimeHooks& hooks = runtime_hooks();
    AllegrexContext& ctx = context;
    uint32_t pc = ctx.pc;
    unwind_requested = false;
    // Only the dispatch hooks are told the uid; the plain pass spares the call.
    const bool dispatch_hooks = hooks.pre_dispatch != nullptr || hooks.post_dispatch != nullptr;
    if (const RecompiledFunction function = loop.function_at(ctx, pc)) {
        call_pass<CountPcs>(function, pc, dispatch_hooks ? runtime_thread_uid() : 0);
    } else {
        // The interpreter makes the passes after its own only where the loop
        // does nothing around a pass but count it.
        loop.resume = PlainLoop::Resume::none;
        loop.pass_pc = pc;
        loop.n = n;
        const bool ran = run_interpreter_fallback(ctx, !CountPcs && !dispatch_hooks ? &loop : nullptr);
        n = loop.n;
        switch (loop.resume) {
        case PlainLoop::Resume::none:
            if (!ran) {
                stop("No recompiled function registered at " + hex32(pc));
                return false;
            }
            break;
        case PlainLoop::Resume::boundary:
            return true;
        case PlainLoop::Resume::stop:
            return false;
        case PlainLoop::Resume::interpreted:
            pc = loop.pass_pc;
            break;
        }
    }
    end_pass(loop, n, pc);
    return true;
}

namespace {

[[gnu::cold, gnu::noinline]] void report_passes(PlainLoopReports& reports, uint64_t made, uint32_t pc) {
    if (reports.progress_interval != 0 && made >= reports.next_progress) {
        print_progress_line(made, pc);
        reports.next_progress = saturating_add(reports.next_progress, reports.progress_interval);
    }
    if (reports.heartbeat != nullptr && made >= reports.next_heartbeat) {
        reports.heartbeat(made, pc);
        reports.next_heartbeat = saturating_add(reports.next_heartbeat, reports.heartbeat_interval);
    }
    reports.next_report = std::min(reports.next_progress, reports.next_heartbeat);
}

}  // namespace

[[gnu::always_inline]] inline void Runtime::end_pass(PlainLoop& loop, uint64_t& n, uint32_t pc) {
    AllegrexContext& ctx = context;
    const uint64_t made = n + 1;
    if (made >= loop.reports.next_report) [[unlikely]] {
        report_passes(loop.reports, made, ctx.pc);
    }
    if (loop.starvation_accounting) {
        account_dispatch_work(ctx, true);
    }
    if (loop.strict_pc_progress && !stop_requested && ctx.pc == pc) [[unlikely]] {
        stop(unchanged_pc_reason(pc));
    }
    n = made;
}

// The steps of run_plain_loop and run_pass for a loop without dispatch hooks
// or counted pcs, where the interpreter stands in for the loop.
bool Runtime::PlainLoop::next_interpreted_pass(AllegrexContext& ctx) {
    in_loop_steps = true;
    runtime.end_pass(*this, n, pass_pc);
    for (;;) {
        const RuntimeHooks& hooks = runtime_hooks();
        if (n >= max_dispatches || runtime.stop_requested || hooks.pre_dispatch != nullptr ||
            hooks.post_dispatch != nullptr) {
            resume = Resume::boundary;
            break;
        }
        const uint32_t pc = ctx.pc;
        runtime.unwind_requested = false;
        if (const RecompiledFunction function = function_at(ctx, pc)) {
            runtime.call_pass<false>(function, pc, 0);
            runtime.end_pass(*this, n, pc);
            continue;
        }
        pass_pc = pc;
        resume = Resume::interpreted;
        in_loop_steps = false;
        return true;
    }
    in_loop_steps = false;
    return false;
}

void Runtime::PlainLoop::no_interpreted_pass(AllegrexContext& ctx) {
    runtime.stop("No recompiled function registered at " + hex32(ctx.pc));
    resume = Resume::stop;
}

[[gnu::always_inline]] inline RecompiledFunction Runtime::PlainLoop::registered_at(uint32_t pc) {
    const uint64_t registrations = runtime.registration_epoch();
    RememberedLookup& lookup = remembered[(pc >> 2) & (kRememberedLookups - 1)];
    if (lookup.pc == pc && lookup.registrations == registrations) {
        return lookup.function;
    }
    RecompiledFunction function = runtime.lookup_generated_unit(pc);
    if (function == nullptr) {
        function = runtime.lookup_function(pc);
    }
    lookup = RememberedLookup{pc, registrations, function};
    return function;
}

[[gnu::always_inline]] inline RecompiledFunction Runtime::PlainLoop::function_at(AllegrexContext& ctx,
                                                                                 uint32_t pc) {
    RecompiledFunction function = registered_at(pc);
    if (function == nullptr) {
        const RuntimeMissingFunctionHook missing = runtime_hooks().missing_function;
        if (missing != nullptr && missing(runtime, ctx, pc)) {
            function = runtime.lookup_function(pc);
        }
    }
    return function;
}

// Out of line only when the hook is due; the counting is inline in runtime.h.
bool Runtime::starvation_due(AllegrexContext& ctx) {
    dispatch_work -= g_corpus_process.starvation_interval;
    return call_starvation_hook(ctx);
}

bool Runtime::run_starvation_boundary(AllegrexContext& ctx) {
    const uint64_t interval = g_corpus_process.starvation_interval;
    if (runtime_hooks().starvation == nullptr || interval == 0) {
        return true;
    }
    dispatch_work = dispatch_work > interval ? dispatch_work - interval : 0;
    return call_starvation_hook(ctx);
}

// A stop inside the hook unwinds like a thread switch: translated code never
// tests the stop flag itself, so a guest loop that keeps reaching this
// boundary would otherwise run on after a fatal condition.
bool Runtime::call_starvation_hook(AllegrexContext& ctx) {
    const RuntimeExecutionContextToken before = capture_runtime_execution_context();
    runtime_hooks().starvation(*this, ctx);
    if (!runtime_execution_context_matches(before) || stop_requested) {
        unwind_requested = true;
        return false;
    }
    return true;
}

template <typename Callee>
bool Runtime::run_chained(AllegrexContext& ctx, uint32_t pc, Callee&& callee) {
    const RuntimeHooks& hooks = runtime_hooks();
    const uint64_t generation = g_runtime_thread_switch_generation_fast;
    if (hooks.pre_chained_call != nullptr) {
        hooks.pre_chained_call(*this, ctx, pc, chain_depth);
    }
    const uint32_t depth = chain_depth;
    {
        const ChainDepthScope scope(chain_depth, depth);
        callee();
    }
    if (hooks.post_chained_call != nullptr) {
        hooks.post_chained_call(*this, ctx, pc, depth);
    }
    if (dispatch_counting) {
        ++chained_call_count;
        ++total_call_count;
    }
    if (generation != g_runtime_thread_switch_generation_fast) {
        if (g_corpus_process.starvation_interval != 0) {
            ++dispatch_work;
        }
        // Every native frame above belongs to the old thread, not only the caller.
        unwind_requested = true;
        return false;
    }
    if (!account_uncounted_work(ctx, true)) {
        return false;
    }
    // The caller would go on running guest code after a fatal condition.
    if (stop_requested) {
        unwind_requested = true;
        return false;
    }
    return true;
}

bool Runtime::invoke_chained_call(AllegrexContext& ctx, AotFastView* view) {
    const uint32_t pc = ctx.pc;
    // Counted before the depth check: a refused call still names its callee.
    count_dispatched_pc(pc);
    if (chain_depth >= max_chain_depth) {
        return false;
    }
    uint32_t unit = 0;
    if (unit_of(pc, unit) && unit_wrappers[unit] != nullptr) {
        const UnitEntry entry = unit_entries[unit];
        if (view != nullptr && unit_overridden[unit] == 0 && entry != nullptr) {
            return run_chained(ctx, pc, [&] { entry(*this, ctx, 0, *view); });
        }
        const RecompiledFunction wrapper = unit_wrappers[unit];
        return run_chained(ctx, pc, [&] { wrapper(*this, ctx); });
    }
    size_t index = 0;
    if (!dense_index(pc & kGuestAddressMask, index) || dense_generated[index] == nullptr) {
        return false;
    }
    const RecompiledFunction function = dense_generated[index];
    return run_chained(ctx, pc, [&] { function(*this, ctx); });
}

bool Runtime::invoke_chained_unit(AllegrexContext& ctx, uint32_t unit, AotFastView* view) {
    const uint32_t pc = ctx.pc;
    count_dispatched_pc(pc);
    if (unit >= kMaxUnits || chain_depth >= max_chain_depth) {
        return false;
    }
    if (!direct_chain || unit_wrappers[unit] == nullptr) {
        return false;
    }
    const UnitEntry entry = unit_entries[unit];
    if (view != nullptr && entry != nullptr) {
        return run_chained(ctx, pc, [&] { entry(*this, ctx, 0, *view); });
    }
    const RecompiledFunction wrapper = unit_wrappers[unit];
    return run_chained(ctx, pc, [&] { wrapper(*this, ctx); });
}

bool Runtime::run_interpreter_fallback(AllegrexContext& ctx) {
    return run_interpreter_fallback(ctx, nullptr);
}

bool Runtime::run_interpreter_fallback(AllegrexContext& ctx, PlainLoop* loop) {
    if (!interpreter_fallback_enabled()) {
        return false;
    }
    const uint32_t entry = ctx.pc;
    try {
        return interpret_allegrex(*this, ctx, 0, loop) != InterpreterExit::UnmappedPc;
    } catch (const Error& error) {
        if (loop != nullptr && loop->in_loop_steps) {
            throw;
        }
        // The interpreted pass that failed may be a later one than the first.
        const uint32_t from =
            loop != nullptr && loop->resume == PlainLoop::Resume::interpreted ? loop->pass_pc : entry;
        throw Error(std::string(message_or_unknown(error.what())) + " while interpreting from " +
                    hex32(from) + " guest_pc=" + hex32(ctx.pc) + " (a0=" + hex32(ctx.gpr[4]) +
                    ", a1=" + hex32(ctx.gpr[5]) + ", sp=" + hex32(ctx.gpr[29]) +
                    ", ra=" + hex32(ctx.gpr[31]) + ")" + dump_guest_registers(ctx));
    }
}

bool Runtime::invoke_isolated_aot(uint32_t address, AllegrexContext& ctx) {
    const RecompiledFunction function = lookup_function(address);
    if (function == nullptr) {
        return false;
    }
    ctx.pc = address;
    function(*this, ctx);
    ctx.gpr[0] = 0;
    return true;
}

}  // namespace ambrel
