// Binding of HLE handlers by module and NID, the runtime's own import thunk
// for stubs that no corpus thunk serves, the cached and uncached import
// calls, and the HLE call histogram.
#include <algorithm>
#include <charconv>
#include <deque>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"

namespace ambrel {

namespace {

struct ImportStubBinding {
    std::string module;
    uint32_t nid = 0;
    // The handler found on the thunk's first successful call, and the
    // runtime whose table holds it: handlers stay where they are for the
    // life of their runtime, and a rebinding replaces them in place.
    const HleHandler* handler = nullptr;
    uint64_t handler_runtime = 0;
};

// Keyed by the stub address exactly as registered. Process-wide like the
// thunk registrations that lead here; touched only on the dispatch thread.
// Every call of a runtime thunk looks its stub up here, so the table is open
// addressing over a power of two; the records themselves stay in place when
// the table grows (a handler may register further stubs while it runs).
class StubBindings {
public:
    ImportStubBinding* find(uint32_t stub) {
        if (slots.empty()) {
            return nullptr;
        }
        for (size_t i = home(stub);; i = (i + 1) & (slots.size() - 1)) {
            const Slot& slot = slots[i];
            if (slot.record == nullptr) {
                return nullptr;
            }
            if (slot.stub == stub) {
                return slot.record;
            }
        }
    }

    void assign(uint32_t stub, ImportStubBinding binding) {
        if (ImportStubBinding* existing = find(stub)) {
            *existing = std::move(binding);
            return;
        }
        if (2 * (records.size() + 1) > slots.size()) {
            grow();
        }
        records.push_back(std::move(binding));
        place(stub, &records.back());
    }

private:
    struct Slot {
        uint32_t stub = 0;
        ImportStubBinding* record = nullptr;
    };

    size_t home(uint32_t stub) const {
        return static_cast<size_t>((stub >> 2) * 0x9E3779B1u) & (slots.size() - 1);
    }

    void place(uint32_t stub, ImportStubBinding* record) {
        size_t i = home(stub);
        while (slots[i].record != nullptr) {
            i = (i + 1) & (slots.size() - 1);
        }
        slots[i] = Slot{stub, record};
    }

    void grow() {
        std::vector<Slot> old = std::move(slots);
        slots.assign(old.empty() ? 256 : 2 * old.size(), Slot{});
        for (const Slot& slot : old) {
            if (slot.record != nullptr) {
                place(slot.stub, slot.record);
            }
        }
    }

    std::vector<Slot> slots;
    std::deque<ImportStubBinding> records;
};

StubBindings& import_stub_bindings() {
    static StubBindings bindings;
    return bindings;
}

void write_error_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string Runtime::hle_key(std::string_view module, uint32_t nid) {
    std::string key;
    key.reserve(module.size() + 11);
    key.append(module);
    key += ':';
    key += hex32(nid);
    return key;
}

// Assigning over an existing handler keeps its address, which is what the
// import cache holds: a rebinding reaches thunks that were cached before it.
void Runtime::register_hle(std::string module, uint32_t nid, HleHandler handler) {
    auto found = hle_handlers.find(module);
    if (found == hle_handlers.end()) {
        found = hle_handlers.emplace(std::move(module), HleModuleHandlers{}).first;
    }
    HleHandler& target = found->second[nid];
    for (const RunningHle* running = running_hle; running != nullptr; running = running->outer) {
        if (running->handler == &target) {
            pending_hle.push_back(PendingHle{&target, std::move(handler)});
            return;
        }
    }
    target = std::move(handler);
}

// Handler objects are never removed, so the targets are still there.
void Runtime::apply_pending_hle() noexcept {
    for (PendingHle& pending : pending_hle) {
        *pending.target = std::move(pending.handler);
    }
    pending_hle.clear();
}

bool Runtime::register_import_stub(uint32_t stub, std::string module, uint32_t nid) {
    if (stub == 0 || has_function(stub)) {
        return false;
    }
    std::string name = module + "::" + hex32(nid);
    import_stub_bindings().assign(stub, ImportStubBinding{std::move(module), nid});
    register_function(stub, &Runtime::import_stub_thunk, std::move(name));
    return true;
}

void Runtime::import_stub_thunk(CorpusRuntime& corpus, AllegrexContext& ctx) {
    Runtime& runtime = static_cast<Runtime&>(corpus);
    ImportStubBinding* const found = import_stub_bindings().find(ctx.pc);
    if (found == nullptr) {
        runtime.stop("No import bound at " + hex32(ctx.pc));
        return;
    }
    const RuntimeExecutionContextToken token = capture_runtime_execution_context();
    const uint32_t return_address = ctx.gpr[31];
    const uint32_t stub = ctx.pc;
    // Map nodes stay in place when the handler registers further stubs.
    ImportStubBinding& binding = *found;
    if (runtime.hle_histogram_enabled) {
        runtime.count_hle_call(binding.module, binding.nid);
    }
    if (binding.handler == nullptr || binding.handler_runtime != runtime.serial()) {
        binding.handler = runtime.find_hle(binding.module, binding.nid);
        binding.handler_runtime = runtime.serial();
    }
    if (binding.handler == nullptr) {
        runtime.stop_missing_import(binding.module, binding.nid);
        return;
    }
    runtime.call_hle(*binding.handler, ctx);
    if (!runtime.stopped() && runtime_execution_context_matches(token) && ctx.pc == stub) {
        ctx.pc = return_address;
    }
}

const HleHandler* Runtime::find_hle(std::string_view module, uint32_t nid) const {
    const auto by_module = hle_handlers.find(module);
    if (by_module == hle_handlers.end()) {
        return nullptr;
    }
    const auto by_nid = by_module->second.find(nid);
    return by_nid != by_module->second.end() ? &by_nid->second : nullptr;
}

void Runtime::count_hle_call(std::string_view module, uint32_t nid) {
    ++hle_calls[hle_key(module, nid)];
}

void Runtime::call_hle(const HleHandler& handler, AllegrexContext& ctx) {
    {
        // Unlinked however the handler leaves, an exception included.
        struct Frame {
            Runtime& runtime;
            RunningHle link;
            ~Frame() {
                runtime.running_hle = link.outer;
                if (link.outer == nullptr && !runtime.pending_hle.empty()) {
                    runtime.apply_pending_hle();
                }
            }
        } frame{*this, RunningHle{&handler, running_hle}};
        running_hle = &frame.link;
        handler(*this, ctx);
    }
    if (const RuntimePostImportHook hook = runtime_hooks().post_import;
        hook != nullptr && !stop_requested) {
        hook(*this, ctx);
    }
}

void Runtime::stop_missing_import(std::string_view module, uint32_t nid) {
    const std::optional<std::string> name = nid_registry.resolve(std::string(module), nid);
    stop("Missing HLE import " + std::string(module) + "::" + name.value_or(hex32(nid)));
}

// The index is a constant of the calling thunk: guest-derived in the sense
// that a corpus may carry any value, so the cache grows only within its bound
// and larger indexes take the uncached path.
void Runtime::invoke_import_cached(uint32_t index, std::string_view module, uint32_t nid,
                                   AllegrexContext& ctx) {
    if (hle_histogram_enabled) {
        count_hle_call(module, nid);
    }
    const HleHandler* handler = index < import_cache.size() ? import_cache[index] : nullptr;
    if (handler == nullptr) {
        handler = find_hle(module, nid);
        if (handler == nullptr) {
            stop_missing_import(module, nid);
            return;
        }
        if (index < kMaxImportCacheEntries) {
            if (index >= import_cache.size()) {
                import_cache.resize(static_cast<size_t>(index) + 1, nullptr);
            }
            import_cache[index] = handler;
        }
    }
    call_hle(*handler, ctx);
}

void Runtime::invoke_import(std::string_view module, uint32_t nid, AllegrexContext& ctx) {
    if (hle_histogram_enabled) {
        count_hle_call(module, nid);
    }
    const HleHandler* handler = find_hle(module, nid);
    if (handler == nullptr) {
        stop_missing_import(module, nid);
        return;
    }
    call_hle(*handler, ctx);
}

std::vector<std::pair<std::string, uint64_t>> Runtime::hle_histogram() const {
    std::vector<std::pair<std::string, uint64_t>> counts;
    if (!hle_histogram_enabled) {
        return counts;
    }
    counts.assign(hle_calls.begin(), hle_calls.end());
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return counts;
}

void Runtime::report_hle_histogram(uint64_t limit) const {
    if (!hle_histogram_enabled) {
        return;
    }
    const std::vector<std::pair<std::string, uint64_t>> counts = hle_histogram();
    uint64_t total = 0;
    for (const auto& entry : counts) {
        total += entry.second;
    }
    write_error_line("[hle-histogram] unique=" + std::to_string(counts.size()) +
                     " calls=" + std::to_string(total) + "\n");
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(counts.size(), limit));
    for (size_t i = 0; i < shown; ++i) {
        const std::string& key = counts[i].first;
        std::string name = "unknown";
        // Keys are built by hle_key: module, ':', "0x" and eight hex digits.
        const size_t colon = key.find(':');
        if (colon != std::string::npos && key.compare(colon + 1, 2, "0x") == 0) {
            uint32_t nid = 0;
            const char* first = key.data() + colon + 3;
            const char* last = key.data() + key.size();
            const auto parsed = std::from_chars(first, last, nid, 16);
            if (parsed.ec == std::errc{} && parsed.ptr == last) {
                if (std::optional<std::string> resolved =
                        nid_registry.resolve(key.substr(0, colon), nid)) {
                    name = std::move(*resolved);
                }
            }
        }
        write_error_line("[hle-histogram] " + key + " count=" + std::to_string(counts[i].second) +
                         " name=" + name + "\n");
    }
}

}  // namespace ambrel
