// The front of HLE binding: registration functions name each imported PSP
// function by library and name, the registrar resolves the name to its NID
// and passes the binding on to the runtime. Also the small services every
// handler family uses: guest strings, 64-bit stores and the sync trace.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/log.h"

namespace kelvane {

using HleHandler = ambrel::HleHandler;

class HleRegistrar {
public:
    // Builds the name index from every row of the runtime's NID registry;
    // a (module, name) pair listed with several NIDs resolves to the highest.
    explicit HleRegistrar(ambrel::Runtime& runtime);

    // False, binding nothing, when the NID table does not know the name.
    bool try_add(std::string_view module, std::string_view name, HleHandler handler);
    // Throws ambrel::Error "Unknown HLE function <module>::<name> (missing from
    // configs/nids.csv)" when the NID table does not know the name.
    void add(std::string_view module, std::string_view name, HleHandler handler);
    void bind(const std::string& module, uint32_t nid, HleHandler handler);

    bool bound(const std::string& module, uint32_t nid) const;
    HleHandler bound_function(const std::string& module, uint32_t nid) const;
    // The number of bound (module, NID) pairs.
    size_t implemented() const { return bound_table.size(); }

    ambrel::Runtime& runtime() { return rt; }

private:
    ambrel::Runtime& rt;
    std::map<std::pair<std::string, std::string>, uint32_t, std::less<>> name_index;
    std::map<std::pair<std::string, uint32_t>, HleHandler> bound_table;
};

// What read_cstring does with a text that runs into the end of the guest
// memory it starts in: fail throws the memory's ambrel::Error, cut returns
// the part that lies in memory.
enum class PastMemory : uint8_t { fail, cut };

// The bytes from the address up to the first NUL, at most `max`. Address 0
// or max 0 gives an empty string without touching memory.
std::string read_cstring(const ambrel::GuestMemory& memory, uint32_t address, uint64_t max,
                         PastMemory past = PastMemory::fail);
// Writes at most capacity - 1 bytes of the text and a terminating zero.
void write_cstring(ambrel::GuestMemory& memory, uint32_t address, std::string_view text,
                   uint64_t capacity);
// Low word at the address, high word four bytes above, little-endian.
void store64(ambrel::GuestMemory& memory, uint32_t address, uint64_t value);

// Whether VESK_TRACE_SYNC is set (read once).
bool trace_sync();
// "[sync] <thread name> <text>" while the budget (VESK_TRACE_SYNC_LIMIT,
// default 4000) lasts.
void log_sync(const std::string& text);

}  // namespace kelvane
