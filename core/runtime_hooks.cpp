/*
 * Keeps the installed hooks in one process-wide record that dispatch reads through
 * runtime_hooks(), so a setter takes effect at the next read, for every runtime. Two settings are
 * also mirrored into g_corpus_process, where they can be tested without reading the record.
 */
#include "core/runtime_hooks.h"

#include "core/corpus_abi.h"

namespace ambrel {

namespace detail {
RuntimeHooks g_runtime_hooks;
}

using detail::g_runtime_hooks;

void set_runtime_heartbeat_hook(RuntimeHeartbeatHook hook, uint64_t interval) {
    // A non-null heartbeat thus implies a non-zero interval.
    g_runtime_hooks.heartbeat = interval != 0 ? hook : nullptr;
    g_runtime_hooks.heartbeat_interval = interval;
}

void set_runtime_unsupported_hook(RuntimeUnsupportedHook hook) {
    g_runtime_hooks.unsupported = hook;
}

void set_runtime_missing_function_hook(RuntimeMissingFunctionHook hook) {
    g_runtime_hooks.missing_function = hook;
}

void set_runtime_starvation_hook(RuntimeStarvationHook hook, uint64_t interval) {
    g_runtime_hooks.starvation = interval != 0 ? hook : nullptr;
    g_runtime_hooks.starvation_interval = interval;
    // account_uncounted_work tests this copy first and counts no work while it is 0. A null hook
    // with interval 5000 gives 0 here, though the record keeps 5000.
    g_corpus_process.starvation_interval =
        (hook != nullptr && interval != 0) ? interval : 0;
}

void set_runtime_pre_dispatch_hook(RuntimeDispatchHook hook) {
    g_runtime_hooks.pre_dispatch = hook;
}

void set_runtime_post_dispatch_hook(RuntimeDispatchHook hook) {
    g_runtime_hooks.post_dispatch = hook;
}

// The flag also routes calls for the count-pc diagnostics, so removing a hook
// never clears it.
void set_runtime_pre_chained_call_hook(RuntimeChainedCallHook hook) {
    g_runtime_hooks.pre_chained_call = hook;
    if (hook != nullptr) {
        g_corpus_process.chained_call_hooks = 1;
    }
}

void set_runtime_post_chained_call_hook(RuntimeChainedCallHook hook) {
    g_runtime_hooks.post_chained_call = hook;
    // Both chained-call setters share this flag, so clearing it for one could cut off the other's
    // hook.
    if (hook != nullptr) {
        g_corpus_process.chained_call_hooks = 1;
    }
}

void set_runtime_post_import_hook(RuntimePostImportHook hook) {
    g_runtime_hooks.post_import = hook;
}

}  // namespace ambrel
