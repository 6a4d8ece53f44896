/*
 * Records which host function runs each guest address and keeps several views of that record. The
 * functions map is the full record, with names held in a NameStore; dense arrays indexed by word
 * give quick lookup for guest RAM, and per-unit arrays serve direct entry into generated units.
 * register_function_named and unregister_functions update the map and the dense arrays together
 * and advance registrations, so that its value tells one state of the tables from the next. The
 * remaining methods run fast paths, record why execution stops, and map guest file names below the
 * game root.
 */
#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/env_switch.h"
#include "core/error.h"
#include "core/runtime_hooks.h"

namespace ambrel {

namespace {

constexpr uint32_t kDefaultChainDepth = 48;
constexpr uint64_t kMaxChainDepth = 4096;
constexpr size_t kImportCacheEntries = 256;
constexpr uint32_t kChunkAddressMask = 0x1FF00000;
constexpr std::string_view kGeneratedPrefix = "recomp_unit_";

// The high bits number the runtimes of the process, the low bits count the
// changes of one runtime: an epoch then names one state of one runtime.
constexpr int kRegistrationCountBits = 40;

uint64_t next_runtime_serial() {
    static std::atomic<uint64_t> runtimes{0};
    // Numbers start at 1, so no runtime begins at epoch 0. Relaxed order is enough because only
    // the uniqueness of the number matters.
    return runtimes.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The name alone separates generated code from host functions: register_function_named puts only
// functions whose name has this prefix into dense_generated.
bool is_generated_name(std::string_view name) {
    return name.size() >= kGeneratedPrefix.size() && name.starts_with(kGeneratedPrefix);
}

// On the target platform "C:" is a drive and ':' opens a stream name; PSP
// file names never contain it.
bool names_drive_or_root(std::string_view element) {
    return element.find(':') != std::string_view::npos ||
           std::filesystem::path(element).has_root_path();
}

}  // namespace

Runtime::Runtime(uint32_t ram_size) : CorpusRuntime{}, memory(ram_size) {
    serial_number = next_runtime_serial();
    // The second runtime starts at 2 << 40, so its epochs stay apart from those of the first until
    // that one has counted 2^40 changes.
    registrations = serial_number << kRegistrationCountBits;
    host_api = &RuntimeCorpusHost::table();
    process = &g_corpus_process;
    direct_chain = true;
    import_cache.assign(kImportCacheEntries, nullptr);
    view = memory.fast_view();

    hle_histogram_enabled = switch_set("AMBREL_HLE_HISTOGRAM");
    dispatch_counting = switch_set("AMBREL_REPORT_DISPATCH_COUNT") ||
                        switch_set("AMBREL_PROFILE_DISPATCH") || switch_set("AMBREL_COUNT_PC");

    max_chain_depth = kDefaultChainDepth;
    if (const char* depth = std::getenv("AMBREL_CHAIN_DEPTH")) {
        const std::optional<uint64_t> value = parse_c_unsigned(depth);
        // A value that does not parse or exceeds 4096 leaves the default of 48 in place.
        // AMBREL_NO_CHAIN is read last and therefore wins over a given depth.
        if (value && *value <= kMaxChainDepth) {
            max_chain_depth = static_cast<uint32_t>(*value);
        }
    }
    if (switch_set("AMBREL_NO_CHAIN")) {
        max_chain_depth = 0;
    }
}

Runtime::~Runtime() = default;

void Runtime::register_function(uint32_t address, RecompiledFunction function, std::string name) {
    register_function_named(address, function, name);
}

// Every step that may throw (table growth, storing the name, the map node)
// comes before the entries change, so a failure leaves the tables consistent.
void Runtime::register_function_named(uint32_t address, RecompiledFunction function,
                                      std::string_view name) {
    if (function == nullptr) {
        throw Error("Attempted to register a null recompiled function");
    }
    const uint32_t masked = address & kGuestAddressMask;
    const bool aligned_in_ram_range = (address & 3) == 0 && masked >= kRamBase;
    // The tables cover guest RAM only: an aligned address past its end would
    // otherwise stretch them over up to 384 MiB of guest address space.
    const bool dense = aligned_in_ram_range && masked - kRamBase < memory.size();

    if (dense) {
        if (dense_functions.empty()) {
            grow_dense_tables(masked & kChunkAddressMask, kDenseChunkEntries);
        } else if (masked < dense_base) {
            // Growing downward moves every existing entry up: with a base of 0x08900000,
            // registering 0x08812340 lowers it to 0x08800000 and adds 0x100000 / 4 = 0x40000 slots
            // in front.
            const uint32_t new_base = masked & kChunkAddressMask;
            grow_dense_tables(new_base, dense_functions.size() + (dense_base - new_base) / 4);
        }
        const size_t index = (masked - dense_base) / 4;
        if (index >= dense_functions.size()) {
            grow_dense_tables(dense_base,
                              index / kDenseChunkEntries * kDenseChunkEntries + kDenseChunkEntries);
        }
    }

    auto found = functions.find(address);
    std::string_view kept;
    if (found != functions.end() && found->second.name == name) {
        kept = found->second.name;
    } else {
        kept = names.acquire(name);
        if (found == functions.end()) {
            try {
                found = functions.emplace(address, FunctionEntry{function, {}}).first;
            } catch (...) {
                names.release(kept);
                throw;
            }
        } else {
            names.release(found->second.name);
        }
    }
    found->second = FunctionEntry{function, kept};

    ++registrations;
    if (!aligned_in_ram_range) {
        return;
    }
    const bool generated = is_generated_name(kept);
    if (dense) {
        const size_t index = (masked - dense_base) / 4;
        dense_functions[index] = function;
        // A host function leaves null here, also where generated code was registered before, so
        // readers of this table find generated code or nothing.
        dense_generated[index] = generated ? function : nullptr;
    }
    if (generated) {
        return;
    }
    // A host function inside a unit takes the whole unit out of unit dispatch
    // and direct entry, so that calls into it reach the runtime.
    if (unit_stride != 0 && masked >= unit_origin) {
        const uint32_t unit = (masked - unit_origin) / unit_stride;
        if (unit < kMaxUnits) {
            // The flag outlasts the cleared wrapper: register_generated_unit checks it and does
            // not install a wrapper again.
            unit_overridden[unit] = 1;
            unit_wrappers[unit] = nullptr;
        }
    }
}

FunctionTable::FunctionTable(size_t size)
    : entries(static_cast<RecompiledFunction*>(std::calloc(size, sizeof(RecompiledFunction)))), length(size) {
    if (!entries && size != 0) {
        throw Error("Out of host memory for a table of " + std::to_string(size) + " functions");
    }
}

// Builds tables of exactly the new length: growing by doubling would let
// them cover more than the guest range needs.
void Runtime::grow_dense_tables(uint32_t new_base, size_t new_length) {
    const size_t front = dense_functions.empty() ? 0 : (dense_base - new_base) / 4;
    auto grown = [&](const FunctionTable& old) {
        FunctionTable table(new_length);
        for (size_t i = 0; i < old.size(); ++i) {
            if (old[i] != nullptr) {
                table[front + i] = old[i];
            }
        }
        return table;
    };
    // Both new tables exist before either is swapped in, so a failed allocation leaves the old
    // pair and dense_base as they were.
    FunctionTable functions_table = grown(dense_functions);
    FunctionTable generated_table = grown(dense_generated);
    dense_functions.swap(functions_table);
    dense_generated.swap(generated_table);
    dense_base = new_base;
}

// The first unit fixes the layout for all: unit 2 at 0x08806000 with size 0x1000 puts the origin
// at 0x08804000. A later unit must agree on both size and origin, or unit dispatch is switched off
// and further calls return at the first check.
void Runtime::register_generated_unit(uint32_t unit, uint32_t base, uint32_t size,
                                      RecompiledFunction wrapper, UnitEntry entry) {
    if (size == 0 || wrapper == nullptr || unit >= kMaxUnits || !direct_chain) {
        return;
    }
    const uint32_t masked = base & kGuestAddressMask;
    const uint64_t span = static_cast<uint64_t>(unit) * size;
    if (span > masked) {
        return;
    }
    const uint32_t origin = masked - static_cast<uint32_t>(span);
    if (unit_stride == 0) {
        unit_origin = origin;
        unit_stride = size;
    } else if (size != unit_stride || origin != unit_origin) {
        unit_wrappers.fill(nullptr);
        std::fill(std::begin(unit_overridden), std::end(unit_overridden), uint8_t{0});
        unit_origin = 0;
        unit_stride = 0;
        direct_chain = false;
        ++registrations;
        return;
    }
    if (unit_overridden[unit] == 0) {
        unit_wrappers[unit] = wrapper;
    }
    unit_entries[unit] = entry;
    ++registrations;
}

// The range is half open and compared with the full key, not the masked address. Compaction waits
// until the loop is over, as it visits every remaining entry.
void Runtime::unregister_functions(uint32_t begin, uint32_t end) {
    for (auto it = functions.begin(); it != functions.end();) {
        const uint32_t key = it->first;
        if (key < begin || key >= end) {
            ++it;
            continue;
        }
        size_t index = 0;
        if ((key & 3) == 0 && dense_index(key & kGuestAddressMask, index)) {
            dense_functions[index] = nullptr;
            dense_generated[index] = nullptr;
        }
        names.release(it->second.name);
        it = functions.erase(it);
        ++registrations;
    }
    compact_names_if_worth_it();
}

void Runtime::compact_names_if_worth_it() {
    if (!names.wants_compaction()) {
        return;
    }
    // The entries change only once the new store holds every name.
    NameStore packed;
    std::vector<std::string_view> moved;
    moved.reserve(functions.size());
    for (const auto& [address, entry] : functions) {
        moved.push_back(packed.acquire(entry.name));
    }
    size_t next = 0;
    // The map is not changed between the two loops, so both visit the entries in the same order
    // and moved[next] belongs to the current entry.
    for (auto& [address, entry] : functions) {
        entry.name = moved[next++];
    }
    // Replaces the old store last, since the old names live in it. The new views must stay valid
    // across this move.
    names = std::move(packed);
}

void Runtime::register_native_fast_path(uint32_t pc, NativeFastPath function) {
    const uint32_t key = pc & kGuestAddressMask;
    if (function == nullptr) {
        native_fast_paths.erase(key);
    } else {
        native_fast_paths[key] = function;
    }
}

// If the context still stands at pc, the fast path runs, or else the registered function. If it
// has moved on, only generated code at the new address is run; with none there, the call returns
// and leaves the context unchanged.
void Runtime::invoke_native_fast_path(uint32_t pc, AllegrexContext& ctx) {
    const uint32_t current = ctx.pc & kGuestAddressMask;
    const uint32_t key = pc & kGuestAddressMask;
    if (current == key) {
        const auto fast = native_fast_paths.find(key);
        if (fast != native_fast_paths.end()) {
            fast->second(*this, ctx);
        } else if (const RecompiledFunction function = lookup_function(current)) {
            function(*this, ctx);
        } else {
            throw Error("Missing AOT function for native fast path " + hex32(key));
        }
    } else {
        size_t index = 0;
        if (!dense_index(current, index) || dense_generated[index] == nullptr) {
            return;
        }
        dense_generated[index](*this, ctx);
    }
    // Register 0 reads as zero on MIPS, so anything the called function stored there is wiped.
    ctx.gpr[0] = 0;
}

void Runtime::stop(std::string reason) {
    stop_requested = true;
    stop_message = std::move(reason);
}

void Runtime::unsupported(uint32_t pc, uint32_t word, const std::string& description) {
    // A hook that returns true has taken over the instruction: the pc is set to it and the runtime
    // does not stop.
    if (const RuntimeUnsupportedHook hook = runtime_hooks().unsupported;
        hook != nullptr && hook(*this, context, pc, word)) {
        context.pc = pc;
        return;
    }
    stop("Unsupported Allegrex instruction " + hex32(word) + " at " + hex32(pc) + ": " +
         description);
}

void Runtime::arithmetic_overflow(uint32_t pc, uint32_t word) {
    stop("Allegrex arithmetic overflow for " + hex32(word) + " at " + hex32(pc));
}

void Runtime::set_game_root(std::filesystem::path path) {
    root = std::filesystem::weakly_canonical(path);
}

// Works on the text alone: "ms0:/PSP\GAME/EBOOT.PBP" loses its device and leading slash and
// becomes root/PSP/GAME/EBOOT.PBP. An empty rest yields root itself.
std::filesystem::path Runtime::translate_path(const std::string& guest_path) const {
    std::string_view rest = guest_path;
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
        rest.remove_prefix(colon + 1);
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }
    std::string work(rest);
    // Done before splitting, so that "..\x" is seen as starting with the element ".." and refused.
    std::replace(work.begin(), work.end(), '\\', '/');

    std::filesystem::path result = root;
    std::string_view remaining = work;
    while (!remaining.empty()) {
        const size_t slash = remaining.find('/');
        const std::string_view element = remaining.substr(0, slash);
        remaining = slash == std::string_view::npos ? std::string_view{} : remaining.substr(slash + 1);
        if (element.empty() || element == ".") {
            continue;
        }
        if (element == ".." || names_drive_or_root(element)) {
            throw Error("Rejected PSP path traversal: " + guest_path);
        }
        // Appending an absolute path with /= would replace result instead of extending it, which
        // is why names_drive_or_root is consulted first.
        result /= element;
    }
    return result;
}

}  // namespace ambrel
