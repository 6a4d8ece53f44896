// scePsmf: the parsed header of each PSMF record the game set, and the
// stream it chose. The game's own record is never read or written.
#include "movie/psmf.h"

#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "movie/movie_trace.h"
#include "movie/psmf_demuxer.h"

namespace kelvane::movie {

namespace {

// Result when a0 is not the address of a remembered record: it was not set, or newer records have
// pushed it out.
constexpr uint32_t kNotSet = 0x80615001;
// Result for an index outside the stream table, for a search that matches no entry, and for
// questions about the current stream while none is chosen.
constexpr uint32_t kNoStream = 0x80615025;
constexpr uint32_t kWrongKind = 0x80615100;
// Covers both a header that does not parse and one whose 2048 bytes do not lie wholly inside guest
// memory.
constexpr uint32_t kNotPsmf = 0x80615501;
// An output word outside guest memory.
constexpr uint32_t kBadPointer = 0x80615002;
// The parser is given exactly this many bytes, so a longer stream table is refused: 119 entries
// need 130 + 16 * 119 = 2034 bytes and fit, 120 would need 2050.
constexpr uint32_t kHeaderBytes = 2048;

// What is kept for one record: its parsed header and the index of the chosen stream in
// header.streams, where -1 means that none is chosen yet.
struct PsmfState {
    PsmfHeader header;
    int32_t current_stream = -1;

    bool has_current() const {
        return current_stream >= 0 && static_cast<size_t>(current_stream) < header.streams.size();
    }
    // Does no range check of its own, so has_current() must have returned true first.
    const PsmfStream& current() const { return header.streams[static_cast<size_t>(current_stream)]; }
};

// States keyed by the guest address of the record, with a queue of the same addresses that decides
// which is forgotten first. Each address stands in the queue once, and both containers must change
// together.
struct PsmfStates {
    std::map<uint32_t, PsmfState> states;
    std::deque<uint32_t> order;

    // Setting a known record again replaces its header and clears its stream choice, but leaves
    // its place in the queue as it was.
    void set(uint32_t record, PsmfHeader header) {
        // This test has to come before the assignment below, because states[record] creates the
        // entry and the address would then not be queued.
        if (states.find(record) == states.end()) order.push_back(record);
        states[record] = {std::move(header), -1};
        // A new address sits at the back, so the one dropped is older: with 32 remembered, setting
        // a 33rd address erases the front one.
        while (order.size() > kRememberedPsmfRecords) {
            states.erase(order.front());
            order.pop_front();
        }
    }

    void clear() {
        states.clear();
        order.clear();
    }
};

// One instance shared by all the handlers, built on first use and emptied by register_psmf.
PsmfStates& psmf_states() {
    static PsmfStates states;
    return states;
}

std::set<std::string>& unverified_notes() {
    static std::set<std::string> notes;
    return notes;
}

// insert() reports true just the first time a name is added, so a handler called every frame
// prints a single line. The set is not emptied by register_psmf.
void note_unverified(const char* name) {
    if (unverified_notes().insert(name).second) {
        std::fprintf(stderr, "[psmf] %s (UNVERIFIED: no game traced yet)\n", name);
    }
}

// Delivers the result and ends the guest call. A handler must come through here once on each path,
// which is why callers of find_psmf return silently on null: the call has already been finished
// there.
void trace_psmf_call(ambrel::AllegrexContext& ctx, const char* name, uint32_t result) {
    trace_and_finish(ctx, "[psmf] ", name, result, "", 3);
}

// Checks the whole range before copying, so a header close to the end of memory is refused even if
// its own table is short. The result is a host copy, so later guest writes to the header have no
// effect until the record is set again.
std::optional<PsmfHeader> read_psmf_header(const ambrel::GuestMemory& memory, uint32_t address) {
    if (!memory.contains(address, kHeaderBytes)) return std::nullopt;
    std::array<uint8_t, kHeaderBytes> bytes{};
    memory.copy_out(address, bytes);
    return parse_psmf_header(bytes);
}

// The state of the record in a0; null after finishing the call with
// 0x80615001 when none was set.
PsmfState* find_psmf(ambrel::AllegrexContext& ctx, const char* name) {
    // Uses find() rather than [] so that asking about an unknown address does not create a state.
    // The pointer stays good until that entry is erased, since std::map does not move its nodes.
    auto& states = psmf_states().states;
    const auto it = states.find(ctx.gpr[kA0]);
    if (it == states.end()) {
        trace_psmf_call(ctx, name, kNotSet);
        return nullptr;
    }
    return &it->second;
}

// Returns false without writing when the four bytes are not all in guest memory; callers turn that
// into kBadPointer.
bool store_out(ambrel::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (!memory.contains(address, 4)) return false;
    memory.store32(address, value);
    return true;
}

// Takes the record address in a0 and the header address in a1. When the header is refused, a state
// set earlier for the same record stays as it was.
void scePsmfSetPsmf(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    std::optional<PsmfHeader> header = read_psmf_header(rt.memory, ctx.gpr[kA1]);
    if (!header) {
        trace_psmf_call(ctx, "scePsmfSetPsmf", kNotPsmf);
        return;
    }
    psmf_states().set(ctx.gpr[kA0], std::move(*header));
    trace_psmf_call(ctx, "scePsmfSetPsmf", 0);
}

// Here a0 is the address of the header itself, not of a record, and no state is looked up or
// changed.
void scePsmfVerifyPsmf(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    note_unverified("scePsmfVerifyPsmf");
    trace_psmf_call(ctx, "scePsmfVerifyPsmf", read_psmf_header(rt.memory, ctx.gpr[kA0]) ? 0 : kNotPsmf);
}

// The version is the call's return value, unlike the fields served by header_field, which go
// through an output pointer.
void scePsmfGetPsmfVersion(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    if (PsmfState* s = find_psmf(ctx, "scePsmfGetPsmfVersion")) {
        trace_psmf_call(ctx, "scePsmfGetPsmfVersion", s->header.version);
    }
}

void scePsmfGetNumberOfStreams(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    if (PsmfState* s = find_psmf(ctx, "scePsmfGetNumberOfStreams")) {
        trace_psmf_call(ctx, "scePsmfGetNumberOfStreams", static_cast<uint32_t>(s->header.streams.size()));
    }
}

// Compares a1 with the numbers PsmfStream::type() gives. A type that is not in the table yields 0,
// not an error: entries of types 0, 0 and 1 give 2 for type 0 and 0 for type 2.
void scePsmfGetNumberOfSpecificStreams(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    if (PsmfState* s = find_psmf(ctx, "scePsmfGetNumberOfSpecificStreams")) {
        uint32_t count = 0;
        for (const PsmfStream& stream : s->header.streams) {
            if (static_cast<uint32_t>(stream.type()) == ctx.gpr[kA1]) ++count;
        }
        trace_psmf_call(ctx, "scePsmfGetNumberOfSpecificStreams", count);
    }
}

void scePsmfSpecifyStream(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    if (PsmfState* s = find_psmf(ctx, "scePsmfSpecifyStream")) {
        const auto index = static_cast<int32_t>(ctx.gpr[kA1]);
        // The sign is tested before the cast to size_t. With three streams, 0 to 2 are accepted; a
        // refused index leaves the earlier choice in place.
        const bool valid = index >= 0 && static_cast<size_t>(index) < s->header.streams.size();
        if (valid) s->current_stream = index;
        trace_psmf_call(ctx, "scePsmfSpecifyStream", valid ? 0 : kNoStream);
    }
}

// The first entry for which `match` holds becomes current.
void specify_where(ambrel::AllegrexContext& ctx, const char* name,
                   const std::function<bool(const PsmfStream&)>& match) {
    // Walks the table in order and calls `match` once per entry until it holds, which predicates
    // that count may rely on. Without a match the current stream is unchanged.
    PsmfState* s = find_psmf(ctx, name);
    if (s == nullptr) return;
    note_unverified(name);
    for (size_t i = 0; i < s->header.streams.size(); ++i) {
        if (match(s->header.streams[i])) {
            s->current_stream = static_cast<int32_t>(i);
            trace_psmf_call(ctx, name, 0);
            return;
        }
    }
    trace_psmf_call(ctx, name, kNoStream);
}

void scePsmfSpecifyStreamWithStreamType(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    const uint32_t type = ctx.gpr[kA1];
    const uint32_t channel = ctx.gpr[kA2];
    specify_where(ctx, "scePsmfSpecifyStreamWithStreamType", [&](const PsmfStream& stream) {
        return static_cast<uint32_t>(stream.type()) == type && static_cast<uint32_t>(stream.channel()) == channel;
    });
}

void scePsmfSpecifyStreamWithStreamTypeNumber(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    const uint32_t type = ctx.gpr[kA1];
    // Counts down inside the predicate, so the number is zero-based among entries of that type.
    // For types 0, 1, 1 and a request for type 1, number 1, the second entry lowers it to 0 and
    // the third is chosen.
    uint32_t remaining = ctx.gpr[kA2];
    specify_where(ctx, "scePsmfSpecifyStreamWithStreamTypeNumber", [&](const PsmfStream& stream) {
        if (static_cast<uint32_t>(stream.type()) != type) return false;
        if (remaining == 0) return true;
        --remaining;
        return false;
    });
}

void scePsmfGetCurrentStreamNumber(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    if (PsmfState* s = find_psmf(ctx, "scePsmfGetCurrentStreamNumber")) {
        note_unverified("scePsmfGetCurrentStreamNumber");
        trace_psmf_call(ctx, "scePsmfGetCurrentStreamNumber",
                        s->current_stream < 0 ? kNoStream : static_cast<uint32_t>(s->current_stream));
    }
}

void scePsmfGetCurrentStreamType(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    PsmfState* s = find_psmf(ctx, "scePsmfGetCurrentStreamType");
    if (s == nullptr) return;
    if (!s->has_current()) {
        trace_psmf_call(ctx, "scePsmfGetCurrentStreamType", kNoStream);
        return;
    }
    const PsmfStream& stream = s->current();
    const uint32_t type_out = ctx.gpr[kA1];
    const uint32_t channel_out = ctx.gpr[kA2];
    bool stored = true;
    // Either pointer may be 0 to skip that value. store_out stands left of && so that the channel
    // is still written when the type could not be.
    if (type_out != 0) stored = store_out(rt.memory, type_out, static_cast<uint32_t>(stream.type())) && stored;
    if (channel_out != 0) {
        stored = store_out(rt.memory, channel_out, static_cast<uint32_t>(stream.channel())) && stored;
    }
    trace_psmf_call(ctx, "scePsmfGetCurrentStreamType", stored ? 0 : kBadPointer);
}

// The current stream, which must be of one of the kinds `accepts` admits,
// into the two words at a1 (when a1 is not 0).
void stream_info(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx, const char* name, bool audio) {
    PsmfState* s = find_psmf(ctx, name);
    if (s == nullptr) return;
    if (audio) note_unverified(name);
    if (!s->has_current()) {
        trace_psmf_call(ctx, name, kNoStream);
        return;
    }
    const PsmfStream& stream = s->current();
    const int type = stream.type();
    // Video accepts type 0 alone, audio accepts types 1 and 2; type 3 is refused by both.
    if (audio ? (type != 1 && type != 2) : type != 0) {
        trace_psmf_call(ctx, name, kWrongKind);
        return;
    }
    const uint32_t out = ctx.gpr[kA1];
    if (out != 0) {
        // Both words are checked together, so a pointer near the end of memory does not leave one
        // written and the other not.
        if (!rt.memory.contains(out, 8)) {
            trace_psmf_call(ctx, name, kBadPointer);
            return;
        }
        // Video values are held in units of 16: 30 is handed out as 480 and 17 as 272. The first
        // audio value passes through unscaled.
        rt.memory.store32(out, audio ? stream.info0 : stream.info0 * 16u);
        // For audio, code 2 becomes 44100 and other codes become 0, with the call still
        // succeeding.
        rt.memory.store32(out + 4, audio ? (stream.info1 == 2 ? 44100u : 0u) : stream.info1 * 16u);
    }
    trace_psmf_call(ctx, name, 0);
}

void scePsmfGetVideoInfo(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    stream_info(rt, ctx, "scePsmfGetVideoInfo", false);
}

void scePsmfGetAudioInfo(ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
    stream_info(rt, ctx, "scePsmfGetAudioInfo", true);
}

// One header field into the word at a1 (when a1 is not 0).
HleHandler header_field(const char* name, std::function<uint32_t(const PsmfHeader&)> field) {
    return [name, field = std::move(field)](ambrel::Runtime& rt, ambrel::AllegrexContext& ctx) {
        PsmfState* s = find_psmf(ctx, name);
        if (s == nullptr) return;
        note_unverified(name);
        const uint32_t out = ctx.gpr[kA1];
        const bool stored = out == 0 || store_out(rt.memory, out, field(s->header));
        trace_psmf_call(ctx, name, stored ? 0 : kBadPointer);
    };
}

}  // namespace

}  // namespace kelvane::movie

namespace kelvane {

void register_psmf(HleRegistrar& registrar) {
    using namespace movie;
    // A fresh kernel starts without movies.
    psmf_states().clear();
    constexpr const char* module = "scePsmf";
    registrar.add(module, "scePsmfSetPsmf", scePsmfSetPsmf);
    registrar.add(module, "scePsmfVerifyPsmf", scePsmfVerifyPsmf);
    registrar.add(module, "scePsmfGetPsmfVersion", scePsmfGetPsmfVersion);
    registrar.add(module, "scePsmfGetNumberOfStreams", scePsmfGetNumberOfStreams);
    registrar.add(module, "scePsmfGetNumberOfSpecificStreams", scePsmfGetNumberOfSpecificStreams);
    registrar.add(module, "scePsmfSpecifyStream", scePsmfSpecifyStream);
    registrar.add(module, "scePsmfSpecifyStreamWithStreamType", scePsmfSpecifyStreamWithStreamType);
    registrar.add(module, "scePsmfSpecifyStreamWithStreamTypeNumber", scePsmfSpecifyStreamWithStreamTypeNumber);
    registrar.add(module, "scePsmfGetCurrentStreamNumber", scePsmfGetCurrentStreamNumber);
    registrar.add(module, "scePsmfGetCurrentStreamType", scePsmfGetCurrentStreamType);
    registrar.add(module, "scePsmfGetVideoInfo", scePsmfGetVideoInfo);
    registrar.add(module, "scePsmfGetAudioInfo", scePsmfGetAudioInfo);
    registrar.add(module, "scePsmfGetHeaderSize",
                  header_field("scePsmfGetHeaderSize", [](const PsmfHeader& h) { return h.header_size; }));
    registrar.add(module, "scePsmfGetStreamSize",
                  header_field("scePsmfGetStreamSize", [](const PsmfHeader& h) { return h.stream_size; }));
    // The header holds 48-bit times, but the output is one word, so the low 32 bits are handed
    // out, here and for the end time.
    registrar.add(module, "scePsmfGetPresentationStartTime",
                  header_field("scePsmfGetPresentationStartTime",
                               [](const PsmfHeader& h) { return static_cast<uint32_t>(h.start_time); }));
    registrar.add(module, "scePsmfGetPresentationEndTime",
                  header_field("scePsmfGetPresentationEndTime",
                               [](const PsmfHeader& h) { return static_cast<uint32_t>(h.end_time); }));
}

}  // namespace kelvane
