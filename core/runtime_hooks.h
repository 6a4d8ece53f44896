// The process-wide hooks through which the kernel, the overlay support and
// tools observe and steer dispatch. Hooks are plain functions (no captured
// state), shared by every runtime and called on the dispatch thread. Each
// setter replaces the hook of its kind; a null function removes it.
#pragma once

#include <cstdint>

#include "core/allegrex_context.h"

namespace ambrel {

class Runtime;

// Passes made so far and the context's pc after the pass.
using RuntimeHeartbeatHook = void (*)(uint64_t passes, uint32_t pc);
// True when the instruction was dealt with (code is now available at pc).
using RuntimeUnsupportedHook = bool (*)(Runtime&, AllegrexContext&, uint32_t pc, uint32_t word);
// True when the pc should be looked up again.
using RuntimeMissingFunctionHook = bool (*)(Runtime&, AllegrexContext&, uint32_t pc);
using RuntimeStarvationHook = void (*)(Runtime&, AllegrexContext&);
// Before and after a dispatched call; the uid is the guest thread's at the start of the pass.
using RuntimeDispatchHook = void (*)(Runtime&, AllegrexContext&, uint32_t pc, int32_t thread_uid);
// Before and after a chained call; the depth is chain_depth before the call.
using RuntimeChainedCallHook = void (*)(Runtime&, AllegrexContext&, uint32_t pc,
                                        uint32_t chain_depth);
using RuntimePostImportHook = void (*)(Runtime&, AllegrexContext&);

// An interval of 0 removes the hook; the interval is stored as passed.
void set_runtime_heartbeat_hook(RuntimeHeartbeatHook hook, uint64_t interval);
void set_runtime_unsupported_hook(RuntimeUnsupportedHook hook);
void set_runtime_missing_function_hook(RuntimeMissingFunctionHook hook);
// An interval of 0 removes the hook; g_corpus_process.starvation_interval
// becomes the interval when both are non-zero, else 0.
void set_runtime_starvation_hook(RuntimeStarvationHook hook, uint64_t interval);
void set_runtime_pre_dispatch_hook(RuntimeDispatchHook hook);
void set_runtime_post_dispatch_hook(RuntimeDispatchHook hook);
// A non-null hook sets g_corpus_process.chained_call_hooks for good, so that
// generated code routes every cross-unit call through the host.
void set_runtime_pre_chained_call_hook(RuntimeChainedCallHook hook);
void set_runtime_post_chained_call_hook(RuntimeChainedCallHook hook);
void set_runtime_post_import_hook(RuntimePostImportHook hook);

// The installed hooks. Written only by the setters above; the dispatch loop
// reads the fields on every pass, so they stay plain pointers tested for null.
struct RuntimeHooks {
    RuntimeHeartbeatHook heartbeat = nullptr;
    uint64_t heartbeat_interval = 0;
    RuntimeUnsupportedHook unsupported = nullptr;
    RuntimeMissingFunctionHook missing_function = nullptr;
    RuntimeStarvationHook starvation = nullptr;
    uint64_t starvation_interval = 0;
    RuntimeDispatchHook pre_dispatch = nullptr;
    RuntimeDispatchHook post_dispatch = nullptr;
    RuntimeChainedCallHook pre_chained_call = nullptr;
    RuntimeChainedCallHook post_chained_call = nullptr;
    RuntimePostImportHook post_import = nullptr;
};

namespace detail {
extern RuntimeHooks g_runtime_hooks;
}

// A reference to the live record: later setter calls show through it.
inline const RuntimeHooks& runtime_hooks() { return detail::g_runtime_hooks; }

}  // namespace ambrel
