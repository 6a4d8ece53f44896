/*
 * Turns handler registrations given by module and function name into bindings by NID, and keeps a
 * copy of each binding beside the one handed to the runtime. The constructor fills the name index
 * once; try_add() looks names up there, add() turns a failed lookup into an error, and both end in
 * bind(), which also takes a NID directly. The free functions carry strings and 64-bit values to
 * and from guest memory and write the sync trace, whose switch and line budget are read from the
 * environment on first use.
 */
#include "kernel/registrar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env.h"
#include "core/error.h"
#include "kernel/kernel.h"

namespace kelvane {

HleRegistrar::HleRegistrar(ambrel::Runtime& runtime) : rt(runtime) {
    // all() is sorted by module and then NID, so a later row of the same
    // (module, name) pair carries a higher NID and replaces the earlier one.
    for (const ambrel::NidSymbol& row : rt.nids().all()) {
        name_index[{row.module, row.name}] = row.nid;
    }
}

bool HleRegistrar::try_add(std::string_view module, std::string_view name, HleHandler handler) {
    const auto found = name_index.find(std::pair<std::string, std::string>(module, name));
    if (found == name_index.end()) {
        return false;
    }
    bind(std::string(module), found->second, std::move(handler));
    return true;
}

void HleRegistrar::add(std::string_view module, std::string_view name, HleHandler handler) {
    if (!try_add(module, name, std::move(handler))) {
        throw ambrel::Error("Unknown HLE function " + std::string(module) + "::" +
                            std::string(name) + " (missing from configs/nids.csv)");
    }
}

void HleRegistrar::bind(const std::string& module, uint32_t nid, HleHandler handler) {
    // Copied here before the next line moves the handler away, so the order matters. Binding the
    // same pair again replaces the earlier entry of this table.
    bound_table[{module, nid}] = handler;
    rt.register_hle(module, nid, std::move(handler));
}

bool HleRegistrar::bound(const std::string& module, uint32_t nid) const {
    return bound_table.count({module, nid}) != 0;
}

HleHandler HleRegistrar::bound_function(const std::string& module, uint32_t nid) const {
    const auto found = bound_table.find({module, nid});
    return found != bound_table.end() ? found->second : HleHandler{};
}

std::string read_cstring(const ambrel::GuestMemory& memory, uint32_t address, uint64_t max, PastMemory past) {
    std::string text;
    if (address == 0 || max == 0) {
        return text;
    }
    for (uint64_t i = 0; i < max; ++i) {
        const auto at = static_cast<uint32_t>(address + i);
        if (past == PastMemory::cut && !memory.contains(at, 1)) {
            break;
        }
        const uint8_t byte = memory.load8(at);
        if (byte == 0) {
            break;
        }
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

void write_cstring(ambrel::GuestMemory& memory, uint32_t address, std::string_view text,
                   uint64_t capacity) {
    if (address == 0 || capacity == 0) {
        return;
    }
    // One byte is kept for the zero: with capacity 4, "hello" is stored as "hel" and the zero
    // lands at address + 3.
    const uint64_t n = std::min<uint64_t>(capacity - 1, text.size());
    for (uint64_t i = 0; i < n; ++i) {
        memory.store8(static_cast<uint32_t>(address + i), static_cast<uint8_t>(text[i]));
    }
    memory.store8(static_cast<uint32_t>(address + n), 0);
}

void store64(ambrel::GuestMemory& memory, uint32_t address, uint64_t value) {
    memory.store32(address, static_cast<uint32_t>(value));
    memory.store32(address + 4, static_cast<uint32_t>(value >> 32));
}

bool trace_sync() {
    static const bool enabled = env("TRACE_SYNC") != nullptr;
    return enabled;
}

void log_sync(const std::string& text) {
    static uint64_t budget = [] {
        const char* limit = env("TRACE_SYNC_LIMIT");
        // A limit that does not start with a number parses as 0, which silences the trace from the
        // first line.
        return limit != nullptr ? std::strtoull(limit, nullptr, 10) : uint64_t{4000};
    }();
    if (budget == 0) {
        return;
    }
    --budget;
    const Thread* thread = kernel().find_thread(kernel().current_thread);
    const std::string name = thread != nullptr ? thread->name : std::string("interrupt");
    std::fprintf(stderr, "[sync] %s %s\n", name.c_str(), text.c_str());
}

}  // namespace kelvane
