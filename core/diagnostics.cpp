/*
 * Runs guest code in two dispatch loops that watch it and writes what they see to stderr, one
 * tagged line at a time. read_dispatch_switches turns the environment into a DispatchSwitches
 * value and picks the loop. run_profile_window counts program counters over a range of passes;
 * run_diagnostic_loop also keeps a ring of recent dispatches and runs the enabled game-data
 * diagnostics before the dispatched function. Those diagnostics look the pc up in fixed tables
 * that say which registers hold the objects, and test an address range before loading from it. The
 * counted pcs and the last file manager seen are process-wide; ring, profile and stream tracking
 * last for one loop.
 */
#include "core/diagnostics.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/corpus_abi.h"
#include "core/env_switch.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"

namespace ambrel {

namespace detail {
// read_counted_pcs_once fills the addresses from the front and raises count with each one, so
// entries from count on hold no address.
CountedPcTable g_counted_pcs;
}

namespace {

// The supported game's own addresses, offsets and sizes: a build for another
// executable carries its own.
constexpr uint32_t kHeapCallback = 0x089345B0;
constexpr uint32_t kHeapManager = 0x08BC6500;
constexpr uint32_t kHeapManagerBytes = 320;
// A single word outside the manager record, which is why heap_diagnostic tests its range
// separately.
constexpr uint32_t kHeapGlobal = 0x08BADEF8;
// Lies 8 bytes into the record at kHeapManager, so the range check on the record covers this load
// as well.
constexpr uint32_t kHeapFreeHead = 0x08BC6508;
// Bounds the walk over the free list: a list that links back to itself in guest memory ends after
// 64 lines instead of looping forever.
constexpr uint32_t kMaxFreeBlocks = 64;

constexpr uint32_t kWorldStreamCallback = 0x089563C0;
// Used when AMBREL_WORLD_STREAM_MANAGER gives no 32-bit address.
constexpr uint32_t kDefaultWorldStreamManager = 0x08E91200;
constexpr uint32_t kWorldStreamFunctions[] = {0x08953990, 0x08955134, 0x08955E7C, 0x08956258,
                                              0x089563C0, 0x08956408, 0x089569C0, 0x089569E0};
// A subset of kWorldStreamFunctions: these get a line after the call too, so that the active
// request can be compared on both sides of it.
constexpr uint32_t kWorldStreamAfterFunctions[] = {0x08955E7C, 0x08956258, 0x089563C0,
                                                   0x08956408};
// The highest field printed from the object is the word at 1036, so 1036 + 4 = 1040 bytes must be
// readable. Raise this when a field further on is added.
constexpr uint32_t kWorldStreamObjectBytes = 1040;
constexpr uint32_t kManagerActive = 628;

constexpr uint32_t kOpenFile = 0x08938F04;
constexpr uint32_t kSeekFile = 0x08938F7C;
constexpr uint32_t kReadFile = 0x089394A4;
// Covers the last word read, at 648: 648 + 4 = 652.
constexpr uint32_t kFileManagerBytes = 652;

// Covers a request up to its callback word at 48: 48 + 4 = 52. put_stream_request does no check of
// its own and relies on callers testing this many bytes.
constexpr uint32_t kRequestBytes = 52;
constexpr uint32_t kRingEntries = 64;
constexpr size_t kThreadNameBytes = 64;

// The values are MIPS register numbers and index ctx.gpr directly. kNone marks an absent operand
// in the tables below and must be tested before it is used as an index.
enum Reg : int { kNone = -1, v0 = 2, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, t2 = 10,
                 t3 = 11, s0 = 16, s1 = 17, s2 = 18, s3 = 19, gp = 28, sp = 29, ra = 31 };

// Where the request manager's address is found at a given pc: nowhere, in a word of memory
// addressed from gp, or directly in a0 or s0.
enum class RequestManager : uint8_t { None, GlobalWord, A0, S0 };

// One watched pc and the places of its operands on entry. For example, at 0x089396D8 the manager
// is in s0 and the request in s2, while at 0x08956258 only a request is known, in v0.
struct RequestFunction {
    uint32_t pc;
    RequestManager manager;
    int request;
};

constexpr RequestFunction kRequestFunctions[] = {
    {0x089390AC, RequestManager::GlobalWord, kNone},
    {0x08939114, RequestManager::GlobalWord, v0},
    {0x08939590, RequestManager::A0, kNone},
    {0x089395D4, RequestManager::S0, kNone},
    {0x0893961C, RequestManager::S0, kNone},
    {0x089396D8, RequestManager::S0, s2},
    {0x089397CC, RequestManager::A0, a1},
    {0x08956258, RequestManager::None, v0},
};
// The request managers' word is this far from the global pointer.
constexpr uint32_t kRequestManagerFromGp = 0x1714;
// Offsets from the manager's address. Only the 16 bytes from the free head to the end, 0x1B04 -
// 0x1AF4, are tested and read; the active head at 0x1AFC falls inside them.
constexpr uint32_t kRequestFreeHead = 0x1AF4;
constexpr uint32_t kRequestActiveHead = 0x1AFC;
constexpr uint32_t kRequestManagerEnd = 0x1B04;

// The object and manager members are register numbers or kNone. An entry whose object is kNone can
// never count as a null object, whatever its registers hold.
struct FileFunction {
    uint32_t pc;
    int object;
    int manager;
};

// The open function has its path in a0 and neither a file object nor a manager.
constexpr FileFunction kFileFunctions[] = {
    {kOpenFile, kNone, kNone},
    {kSeekFile, a0, kNone},
    {kReadFile, a1, kNone},
    {0x08955DCC, kNone, a0},
    {0x08955DFC, kNone, s1},
    {0x08955E58, kNone, s1},
    {0x08955E7C, kNone, s1},
};

template <size_t N>
bool one_of(uint32_t pc, const uint32_t (&list)[N]) {
    return std::find(std::begin(list), std::end(list), pc) != std::end(list);
}

// A number past 32 bits is no guest address.
std::optional<uint32_t> parse_address(const char* text) {
    const std::optional<uint64_t> value = parse_c_unsigned(text);
    if (!value || *value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

// One diagnostic line, written and flushed as a whole.
class Line {
public:
    // The text is only collected here. Nothing is printed until emit, and a Line that is dropped
    // without it leaves no output.
    explicit Line(std::string_view tag) {
        text.reserve(256);
        text += tag;
    }

    Line& put(std::string_view part) {
        text += part;
        return *this;
    }
    // Fixed width, so that columns line up: the lowest nibble goes to digits[9] and the highest to
    // digits[2]. 0x1A2B becomes 0x00001A2B. The array has no terminator, hence the append by size.
    Line& hex(uint32_t value) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        char digits[10] = {'0', 'x'};
        for (int i = 0; i < 8; ++i) {
            digits[9 - i] = kDigits[(value >> (4 * i)) & 0xF];
        }
        text.append(digits, sizeof digits);
        return *this;
    }
    // Callers wrap 32-bit unsigned values in uint64_t{...}: a plain uint32_t converts equally well
    // to either overload of dec, and the call would be ambiguous. The largest value has 20 digits,
    // which fits with the terminator.
    Line& dec(uint64_t value) {
        char digits[24];
        const int length = std::snprintf(digits, sizeof digits, "%llu",
                                         static_cast<unsigned long long>(value));
        text.append(digits, static_cast<size_t>(length));
        return *this;
    }
    // For signed values such as thread uids, where a negative number must print with its sign and
    // not as a huge unsigned one.
    Line& dec(int32_t value) {
        char digits[16];
        const int length = std::snprintf(digits, sizeof digits, "%d", value);
        text.append(digits, static_cast<size_t>(length));
        return *this;
    }
    // " label=" and the value in hex32 form.
    Line& field(std::string_view label, uint32_t value) { return put(label).hex(value); }
    // Each label brings its own leading space and equals sign, so the list order is the order in
    // the line. The register numbers index gpr unchecked; kNone must not be passed.
    Line& registers(const AllegrexContext& ctx,
                    std::initializer_list<std::pair<std::string_view, int>> list) {
        for (const auto& [label, reg] : list) {
            field(label, ctx.gpr[reg]);
        }
        return *this;
    }

    // The newline joins the same buffer so that one fwrite carries the complete line. The flush
    // gets it out before the guest code that follows can bring the process down.
    void emit() {
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::string text;
};

std::string_view name_of(const Runtime& runtime, uint32_t pc) {
    const Runtime::FunctionEntry* entry = RuntimeInternals::lookup_entry(runtime, pc);
    return entry != nullptr ? entry->name : std::string_view("unknown");
}

// " label=\"text\"", or only " label=\"" when the string cannot be read.
void put_guest_string(Line& line, const GuestMemory& memory, std::string_view label,
                      uint32_t address, uint64_t max) {
    line.put(label).put("\"");
    // read_c_string finishes or throws before put is reached, so a failed read adds nothing after
    // the opening quote. The Error ends here because an unreadable argument must not end the run
    // being observed.
    try {
        line.put(memory.read_c_string(address, max)).put("\"");
    } catch (const Error&) {
    }
}

// ---- count-pc list ----------------------------------------------------------------

bool g_counted_pcs_read = false;

// Parses the comma-separated address list into the table once per process. A second parse would
// append the same addresses again, since count is never reset here.
void read_counted_pcs_once() {
    if (g_counted_pcs_read) {
        return;
    }
    // Set before the variable is looked at, so an unset or empty list also counts as read.
    g_counted_pcs_read = true;
    const char* text = std::getenv("AMBREL_COUNT_PC");
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    CountedPcTable& table = detail::g_counted_pcs;
    std::string_view rest(text);
    // Stops at a full table, and later pieces are then ignored. A piece that is no 32-bit address
    // is skipped without ending the list, so one bad entry between two good ones still leaves both
    // counted.
    while (table.count < kMaxCountedPcs) {
        const size_t comma = rest.find(',');
        const std::string piece(rest.substr(0, comma));
        if (const std::optional<uint32_t> address = parse_address(piece.c_str())) {
            table.addresses[table.count++] = *address;
        }
        // substr with npos has already taken the whole remainder, so the last piece was handled
        // above and nothing is left to cut off.
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    if (table.count != 0) {
        // Calls from one unit into another then come through host slot 2,
        // where they are counted.
        g_corpus_process.chained_call_hooks = 1;
    }
}

// ---- profile counts -----------------------------------------------------------------

using ProfileCounts = std::unordered_map<uint32_t, uint64_t>;

// Largest count first; equal counts by address, so that a report reads the
// same from run to run.
void print_profile(const Runtime& runtime, const ProfileCounts& counts, std::string_view tag,
                   size_t limit) {
    std::vector<std::pair<uint32_t, uint64_t>> sorted(counts.begin(), counts.end());
    const size_t shown = std::min(limit, sorted.size());
    // Only the first `shown` places need to be in order, so the rest of the table stays unsorted.
    // With counts A=5, B=5, C=9, where A is the lower address, and a limit of 2, the report is C,
    // then A. The clamp to the table's size keeps the middle iterator within the vector.
    std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(shown),
                      sorted.end(), [](const auto& x, const auto& y) {
                          return x.second != y.second ? x.second > y.second : x.first < y.first;
                      });
    for (size_t i = 0; i < shown; ++i) {
        Line(tag)
            .hex(sorted[i].first)
            .put(" count=")
            .dec(sorted[i].second)
            .put(" name=")
            .put(name_of(runtime, sorted[i].first))
            .emit();
    }
}

// ---- recent-dispatch ring -------------------------------------------------------------

struct RecentDispatch {
    uint32_t pc;
    uint32_t a0;
    uint32_t a1;
    uint32_t a2;
    uint32_t a3;
    uint32_t sp;
    uint32_t ra;
    int32_t uid;
    // A copy inside the entry, so the ring still shows the name as it was at that dispatch.
    char name[kThreadNameBytes];
};

// A fixed ring of the last 64 dispatches, filled in two steps: write puts the entry at index
// before the function runs, and advance moves on once the pass is over. An error thrown in between
// therefore finds the failing dispatch already recorded. A write without an advance is overwritten
// by the next write.
class RecentDispatchRing {
public:
    void write(uint32_t pc, const AllegrexContext& ctx, int32_t uid, const char* name) {
        RecentDispatch& entry = entries[index];
        // The assignment clears the name to zeros. strncpy then copies at most 63 characters, so
        // byte 63 stays zero and the name is terminated even when it was cut. A null name leaves
        // an empty one.
        entry = RecentDispatch{pc,          ctx.gpr[a0], ctx.gpr[a1], ctx.gpr[a2], ctx.gpr[a3],
                               ctx.gpr[sp], ctx.gpr[ra], uid,         {}};
        if (name != nullptr) {
            std::strncpy(entry.name, name, kThreadNameBytes - 1);
        }
    }
    void advance() {
        index = (index + 1) % kRingEntries;
        stored = std::min(stored + 1, kRingEntries);
    }

    // The pass now running has written its entry but not advanced.
    void print_with_current(std::string_view header) const {
        // index still points at the entry of the running pass, which makes it the newest, and
        // stored does not include it yet, hence the one added. In a full ring the sum is clamped
        // to 64, as the running entry has replaced the oldest.
        print(header, std::min(stored + 1, kRingEntries), index);
    }
    void print_stored(std::string_view header) const {
        // After advance, index is the next free slot and the newest entry is the one before it.
        // Adding kRingEntries first keeps the unsigned subtraction from wrapping at index 0, where
        // the newest is slot 63.
        print(header, stored, (index + kRingEntries - 1) % kRingEntries);
    }

private:
    void print(std::string_view header, uint32_t count, uint32_t newest) const {
        Line(header).dec(uint64_t{count}).emit();
        for (uint32_t k = 0; k < count; ++k) {
            // Starts at the oldest entry and walks forward. With newest = 2 and count = 3, k = 0
            // gives (2 + 64 - 3 + 1) % 64 = 0, followed by slots 1 and 2. Adding kRingEntries
            // keeps the value from going below zero, since count is at most 64.
            const uint32_t slot = (newest + kRingEntries - count + 1 + k) % kRingEntries;
            const RecentDispatch& e = entries[slot];
            Line("[recent] uid=")
                .dec(e.uid)
                .put(" name=")
                .put(e.name)
                .field(" pc=", e.pc)
                .field(" a0=", e.a0)
                .field(" a1=", e.a1)
                .field(" a2=", e.a2)
                .field(" a3=", e.a3)
                .field(" sp=", e.sp)
                .field(" ra=", e.ra)
                .emit();
        }
    }

    std::array<RecentDispatch, kRingEntries> entries{};
    uint32_t index = 0;
    uint32_t stored = 0;
};

// ---- game-data diagnostics -------------------------------------------------------------

// The last file manager seen and its words at 624, 628 and 636, for the life
// of the process.
struct FileManagerMemory {
    // Zero matches no manager that is read, because file_object_diagnostic skips a null one. The
    // first manager seen therefore always counts as a change.
    uint32_t manager = 0;
    uint32_t words[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
};
FileManagerMemory g_file_manager;

// Dumps the manager record as 20 rows of four words, then follows the free list. In a block, the
// word at 0 is printed as size, the one at 8 as prev and the one at 12 as next; a next of 0 ends
// the list.
void heap_diagnostic(const GuestMemory& memory) {
    // The addresses are fixed, but a runtime with less RAM than the game's
    // must not fail on them.
    if (!memory.contains(kHeapManager, kHeapManagerBytes) || !memory.contains(kHeapGlobal, 4)) {
        return;
    }
    Line("[heapdiag] callback entered manager=")
        .hex(kHeapManager)
        .put(" global=")
        .hex(memory.load32(kHeapGlobal))
        .emit();
    for (uint32_t row = 0; row < kHeapManagerBytes; row += 16) {
        Line line("[heapdiag] ");
        line.hex(kHeapManager + row);
        for (uint32_t word = 0; word < 16; word += 4) {
            line.put(" ").hex(memory.load32(kHeapManager + row + word));
        }
        line.emit();
    }
    uint32_t block = memory.load32(kHeapFreeHead);
    for (uint32_t index = 0; index < kMaxFreeBlocks && block != 0; ++index) {
        // The block address comes from guest memory and may be anything. It is tested before any
        // field is loaded, and a bad link is itself worth a line before the walk ends.
        if (!memory.contains(block, 16)) {
            Line("[heapdiag-free] invalid=").hex(block).emit();
            return;
        }
        const uint32_t size = memory.load32(block);
        const uint32_t next = memory.load32(block + 12);
        Line("[heapdiag-free] index=")
            .dec(uint64_t{index})
            .field(" block=", block)
            .field(" size=", size)
            .field(" prev=", memory.load32(block + 8))
            .field(" next=", next)
            .field(" end=", block + size)
            .emit();
        block = next;
    }
}

// The fields of a stream request from its source on, as the allocation and
// transition lines show them.
void put_stream_request(Line& line, const GuestMemory& memory, uint32_t request) {
    line.field(" source=", memory.load32(request + 16))
        .put(" offset=")
        .dec(uint64_t{memory.load32(request + 20)})
        .put(" remaining=")
        .dec(uint64_t{memory.load32(request + 24)})
        .put(" progressed=")
        .dec(uint64_t{memory.load32(request + 28)})
        .field(" callback=", memory.load32(request + 48));
}

// Prints one line when the pc is in kRequestFunctions and nothing otherwise. The registers are
// printed in any case; the manager and request parts are added only when the table names them,
// they are not null and their memory can be read.
void request_alloc_diagnostic(const GuestMemory& memory, const AllegrexContext& ctx, uint32_t pc,
                              int32_t uid) {
    const auto found = std::find_if(std::begin(kRequestFunctions), std::end(kRequestFunctions),
                                    [pc](const RequestFunction& f) { return f.pc == pc; });
    if (found == std::end(kRequestFunctions)) {
        return;
    }
    Line line("[reqalloc] pc=");
    line.hex(pc)
        .put(" uid=")
        .dec(uid)
        .put(" gen=")
        .dec(runtime_thread_switch_generation())
        .registers(ctx, {{" v0=", v0}, {" a0=", a0}, {" a1=", a1}, {" a2=", a2}, {" a3=", a3},
                         {" t0=", t0}, {" t1=", t1}, {" s0=", s0}, {" s1=", s1}, {" s2=", s2},
                         {" sp=", sp}, {" ra=", ra}});
    uint32_t manager = 0;
    switch (found->manager) {
    case RequestManager::None:
        break;
    case RequestManager::GlobalWord: {
        // The global word holds the manager's address, so this takes one load more than the
        // register cases. An unreadable slot gives 0, which the check below treats as no manager.
        const uint32_t slot = ctx.gpr[gp] + kRequestManagerFromGp;
        manager = memory.contains(slot, 4) ? memory.load32(slot) : 0;
        break;
    }
    case RequestManager::A0:
        manager = ctx.gpr[a0];
        break;
    case RequestManager::S0:
        manager = ctx.gpr[s0];
        break;
    }
    // Both heads must be readable, not only the end of the record.
    if (manager != 0 &&
        memory.contains(manager + kRequestFreeHead, kRequestManagerEnd - kRequestFreeHead)) {
        line.field(" manager=", manager)
            .field(" free_head=", memory.load32(manager + kRequestFreeHead))
            .field(" active_head=", memory.load32(manager + kRequestActiveHead));
    }
    if (found->request != kNone) {
        const uint32_t request = ctx.gpr[found->request];
        if (request != 0 && memory.contains(request, kRequestBytes)) {
            line.field(" req=", request)
                .field(" prev=", memory.load32(request))
                .field(" next=", memory.load32(request + 4))
                .put(" size=")
                .dec(uint64_t{memory.load32(request + 8)});
            put_stream_request(line, memory, request);
        }
    }
    line.emit();
}

// Runs before the dispatched function, so registers and memory show the state on entry. The
// callback's object is dumped only when all 1040 bytes of it can be read; otherwise the line keeps
// just its registers.
void world_stream_diagnostic(Runtime& runtime, const DispatchSwitches& switches,
                             const AllegrexContext& ctx, uint32_t pc, int32_t uid) {
    if (!one_of(pc, kWorldStreamFunctions)) {
        return;
    }
    const GuestMemory& memory = runtime.memory;
    Line line("[worlddiag] pc=");
    line.hex(pc).put(" uid=").dec(uid).registers(ctx, {{" a0=", a0}, {" a1=", a1}, {" ra=", ra}});
    const uint32_t object = ctx.gpr[a0];
    if (pc == kWorldStreamCallback && memory.contains(object, kWorldStreamObjectBytes)) {
        line.field(" req=", ctx.gpr[a1])
            .field(" f596=", memory.load32(object + 596))
            .field(" f600=", memory.load32(object + 600))
            .put(" event=")
            .dec(uint64_t{memory.load32(object + 616)})
            .field(" active=", memory.load32(object + 628))
            .put(" mode=")
            .dec(uint64_t{memory.load32(object + 636)})
            .field(" work=", memory.load32(object + 640))
            .put(" limit=")
            .dec(uint64_t{memory.load32(object + 648)})
            .put(" stack=")
            .dec(uint64_t{memory.load32(object + 1036)});
    }
    // Starts from the configured manager and replaces it at the pcs where a register holds the one
    // in use: a0 at the callback, s1 at 0x08955E7C and 0x08956258, s0 at 0x08956408.
    uint32_t manager = switches.world_stream_manager;
    if (pc == kWorldStreamCallback) {
        manager = ctx.gpr[a0];
    } else if (pc == 0x08955E7C || pc == 0x08956258) {
        manager = ctx.gpr[s1];
    } else if (pc == 0x08956408) {
        manager = ctx.gpr[s0];
    }
    if (manager != 0 && memory.contains(manager + kManagerActive, 4)) {
        line.field(" manager=", manager)
            .field(" active_before=", memory.load32(manager + kManagerActive))
            .field(" pending_v0=", ctx.gpr[v0]);
    }
    line.emit();
    if (pc == kWorldStreamCallback && switches.world_stream_stop_at_callback) {
        // Emitted before the stop, so the line that explains it is already out.
        // run_diagnostic_loop tests stopped() after the diagnostics and leaves without running the
        // callback.
        runtime.stop("World-stream diagnostic stop at callback " + hex32(pc));
    }
}

// Keeps quiet unless there is news: it prints at every open, at a null file object, and when the
// manager or one of its words at 624, 628 and 636 differs from the last one seen. Repeated passes
// with the same state give no output.
void file_object_diagnostic(Runtime& runtime, const DispatchSwitches& switches,
                            const AllegrexContext& ctx, uint32_t pc, int32_t uid) {
    const auto found = std::find_if(std::begin(kFileFunctions), std::end(kFileFunctions),
                                    [pc](const FileFunction& f) { return f.pc == pc; });
    if (found == std::end(kFileFunctions)) {
        return;
    }
    const GuestMemory& memory = runtime.memory;
    const uint32_t object = found->object != kNone ? ctx.gpr[found->object] : 0;
    // A null object is a real finding only where the table names a register for it. Without the
    // kNone test, the 0 that stands for "no object here" would be reported as null.
    const bool null_object = found->object != kNone && object == 0;
    const uint32_t manager = found->manager != kNone ? ctx.gpr[found->manager] : 0;
    const bool manager_read = manager != 0 && memory.contains(manager, kFileManagerBytes);
    bool changed = false;
    if (manager_read) {
        const uint32_t words[3] = {memory.load32(manager + 624), memory.load32(manager + 628),
                                   memory.load32(manager + 636)};
        // Compares with the state kept across calls and stores the new state at once, so each
        // change is reported a single time. Only one manager is remembered: two that take turns
        // are reported at every turn.
        changed = manager != g_file_manager.manager ||
                  !std::equal(std::begin(words), std::end(words), g_file_manager.words);
        if (changed) {
            g_file_manager.manager = manager;
            std::copy(std::begin(words), std::end(words), g_file_manager.words);
        }
    }
    if (pc == kOpenFile || null_object || changed) {
        Line line("[fileobj] pc=");
        line.hex(pc)
            .put(" uid=")
            .dec(uid)
            .put(" name=")
            .put(runtime_thread_name())
            .registers(ctx, {{" v0=", v0}, {" a0=", a0}, {" a1=", a1}, {" a2=", a2},
                             {" a3=", a3}, {" s0=", s0}, {" s1=", s1}, {" sp=", sp},
                             {" ra=", ra}});
        if (pc == kOpenFile && memory.contains(ctx.gpr[a0], 1)) {
            put_guest_string(line, memory, " path=", ctx.gpr[a0], 512);
        }
        if (manager_read) {
            line.field(" manager=", manager)
                .field(" f596=", memory.load32(manager + 596))
                .field(" f600=", memory.load32(manager + 600))
                .put(" event=")
                .dec(uint64_t{memory.load32(manager + 616)})
                .field(" fileobj=", memory.load32(manager + 624))
                .field(" active=", memory.load32(manager + 628))
                .put(" mode=")
                .dec(uint64_t{memory.load32(manager + 636)})
                .field(" work=", memory.load32(manager + 640))
                .put(" offset=")
                .dec(uint64_t{memory.load32(manager + 644)})
                .put(" length=")
                .dec(uint64_t{memory.load32(manager + 648)});
        }
        if (object != 0 && memory.contains(object, 16)) {
            line.field(" object=", object).put(" words=");
            for (uint32_t word = 0; word < 16; word += 4) {
                line.put(word == 0 ? "" : ",").hex(memory.load32(object + word));
            }
        }
        line.emit();
    }
    // Outside the printing block's condition, but null_object also forces the line above, so the
    // stop never comes without its context.
    if (switches.file_object_stop_on_null && null_object) {
        runtime.stop("File-object diagnostic stop before null seek at " + hex32(pc));
    }
}

// Follows the manager's active request from one dispatch to the next.
class WorldStreamTracking {
public:
    // Runs after the dispatched function and compares the active word with the value from the
    // previous call. uid_before was taken ahead of the function and uid_after is read here, so a
    // thread switch during the call shows up as two different numbers. When the word cannot be
    // read, the remembered value stays as it was.
    void after_call(const Runtime& runtime, uint32_t manager, const AllegrexContext& ctx,
                    uint32_t pc, int32_t uid_before) {
        const GuestMemory& memory = runtime.memory;
        if (!memory.contains(manager + kManagerActive, 4)) {
            return;
        }
        const uint32_t active = memory.load32(manager + kManagerActive);
        const int32_t uid_after = runtime_thread_uid();
        // The first reading only sets the baseline. Without `seen`, a request that was already
        // active would be reported as a transition from 0.
        if (seen && active != last) {
            Line line("[worlddiag-transition] dispatch_pc=");
            line.hex(pc)
                .put(" uid_before=")
                .dec(uid_before)
                .put(" uid_after=")
                .dec(uid_after)
                .field(" manager=", manager)
                .field(" active=", last)
                .put("->")
                .hex(active)
                .field(" next_pc=", ctx.pc);
            if (active != 0 && memory.contains(active, kRequestBytes)) {
                put_stream_request(line, memory, active);
            }
            line.emit();
        }
        if (one_of(pc, kWorldStreamAfterFunctions)) {
            Line("[worlddiag-after] dispatch_pc=")
                .hex(pc)
                .put(" uid_before=")
                .dec(uid_before)
                .put(" uid_after=")
                .dec(uid_after)
                .field(" manager=", manager)
                .field(" active_after=", active)
                .field(" next_pc=", ctx.pc)
                .emit();
        }
        // Updated on each readable pass, not just at the listed pcs, so a transition line names
        // the dispatch during which the word changed.
        last = active;
        seen = true;
    }

private:
    uint32_t last = 0;
    bool seen = false;
};

// ---- trace lines ------------------------------------------------------------------------

void trace_pc_line(const Runtime& runtime, const AllegrexContext& ctx, uint32_t pc,
                   std::string_view name) {
    const GuestMemory& memory = runtime.memory;
    Line line("[trace-pc] ");
    line.hex(pc).put(" ").put(name).registers(
        ctx, {{" v0=", v0}, {" a0=", a0}, {" a1=", a1}, {" a2=", a2}, {" a3=", a3}, {" s0=", s0},
              {" s1=", s1}, {" s2=", s2}, {" s3=", s3}, {" sp=", sp}, {" ra=", ra}});
    // The one-byte test drops registers that point nowhere. A string that starts in RAM but cannot
    // be read to its end is handled by put_guest_string.
    if (memory.contains(ctx.gpr[a0], 1)) {
        put_guest_string(line, memory, " a0str=", ctx.gpr[a0], 256);
    }
    if (memory.contains(ctx.gpr[a1], 1)) {
        put_guest_string(line, memory, " a1str=", ctx.gpr[a1], 256);
    }
    // Adds the eight words at a0 and at a1. Each register is judged on its own, so an unreadable
    // a0 still lets a1 be shown.
    if (switch_set("AMBREL_TRACE_MEM")) {
        for (const auto& [label, reg] : {std::pair{" a0mem=", a0}, std::pair{" a1mem=", a1}}) {
            const uint32_t address = ctx.gpr[reg];
            if (!memory.contains(address, 32)) {
                continue;
            }
            line.put(label);
            for (uint32_t word = 0; word < 32; word += 4) {
                line.put(word == 0 ? "" : ",").hex(memory.load32(address + word));
            }
        }
    }
    line.emit();
}

void dispatch_trace_line(const AllegrexContext& ctx, uint32_t pc, std::string_view name) {
    Line("[dispatch] ")
        .hex(pc)
        .put(" ")
        .put(name)
        .registers(ctx, {{" a0=", a0}, {" a1=", a1}, {" a2=", a2}, {" a3=", a3}, {" sp=", sp},
                         {" ra=", ra}})
        .emit();
}

void unchanged_pc_line(const AllegrexContext& ctx, uint32_t pc, std::string_view name) {
    Line("[unchanged-pc] pc=")
        .hex(pc)
        .put(" function=")
        .put(name)
        .registers(ctx, {{" v0=", v0}, {" a0=", a0}, {" a1=", a1}, {" a2=", a2}, {" a3=", a3},
                         {" t0=", t0}, {" t1=", t1}, {" t2=", t2}, {" t3=", t3}, {" sp=", sp},
                         {" ra=", ra}})
        .emit();
}

// ---- the loops ----------------------------------------------------------------------------

RecompiledFunction resolve_without_units(Runtime& runtime, AllegrexContext& ctx, uint32_t pc) {
    // The hook may register a function for the pc. When it returns true the lookup is repeated,
    // since the first result is still null. A null result from here sends both loops to the
    // interpreter fallback.
    RecompiledFunction function = RuntimeInternals::lookup_function(runtime, pc);
    const RuntimeMissingFunctionHook missing = runtime_hooks().missing_function;
    if (function == nullptr && missing != nullptr && missing(runtime, ctx, pc)) {
        function = RuntimeInternals::lookup_function(runtime, pc);
    }
    return function;
}

// Turns an Error from the guest function into one whose text also carries the dispatch context for
// the pc. Exceptions of other types pass through unchanged.
void call_dispatched(Runtime& runtime, AllegrexContext& ctx, RecompiledFunction function,
                     uint32_t pc) {
    try {
        function(runtime, ctx);
    } catch (const Error& error) {
        throw Error(RuntimeInternals::dispatch_failure(runtime, error.what(), pc));
    }
}

// A plain pass without unit wrappers, progress or heartbeat. False when
// nothing could run at the pc and the runtime was stopped.
bool profile_step(Runtime& runtime, AllegrexContext& ctx, bool strict_pc_progress) {
    const RuntimeHooks& hooks = runtime_hooks();
    const uint32_t pc = ctx.pc;
    runtime.unwind_requested = false;
    // Taken before the call, because the function may switch threads; both hooks get the uid under
    // which the pass began.
    const int32_t uid = runtime_thread_uid();
    const RecompiledFunction function = resolve_without_units(runtime, ctx, pc);
    if (function != nullptr) {
        set_runtime_dispatch_pc(pc);
        count_dispatched_pc(pc);
        if (hooks.pre_dispatch != nullptr) {
            hooks.pre_dispatch(runtime, ctx, pc, uid);
        }
        call_dispatched(runtime, ctx, function, pc);
        // Register zero of a MIPS processor always reads as 0, but here it is an ordinary array
        // element that the function may have written. Clearing it restores that rule before the
        // hook and the next pass see it.
        ctx.gpr[0] = 0;
        if (hooks.post_dispatch != nullptr && !runtime.stopped()) {
            hooks.post_dispatch(runtime, ctx, pc, uid);
        }
    } else if (!runtime.run_interpreter_fallback(ctx)) {
        runtime.stop("No recompiled function registered at " + hex32(pc));
        return false;
    }
    if (!runtime.stopped()) {
        runtime.account_dispatch_work(ctx, true);
    }
    // A pass that ends where it began would repeat forever if nothing else changed, so strict mode
    // turns it into a stop. The step still returns true: it did run, and the callers test
    // stopped() themselves.
    if (strict_pc_progress && !runtime.stopped() && ctx.pc == pc) {
        runtime.stop(RuntimeInternals::unchanged_pc_reason(runtime, pc));
    }
    return true;
}

}  // namespace

void report_counted_pcs() {
    const CountedPcTable& table = counted_pcs();
    for (uint64_t i = 0; i < table.count; ++i) {
        Line("[count-pc] pc=").hex(table.addresses[i]).put(" hits=").dec(table.hits[i]).emit();
    }
}

// Reads the environment once into a plain value that the loops then use. The counted pcs are read
// first and go to their process-wide table, not into the result.
DispatchSwitches read_dispatch_switches() {
    read_counted_pcs_once();

    DispatchSwitches s;
    s.profile = switch_set("AMBREL_PROFILE_DISPATCH");
    s.profile_start = number_switch("AMBREL_PROFILE_DISPATCH_START", 0);
    s.profile_count = number_switch("AMBREL_PROFILE_DISPATCH_COUNT", 0);
    s.trace_on_error = switch_set("AMBREL_TRACE_ON_ERROR");
    s.strict_pc_progress = switch_set("AMBREL_STRICT_PC_PROGRESS");
    if (const std::optional<uint32_t> pc = parse_address(std::getenv("AMBREL_TRACE_PC"))) {
        s.trace_pc_valid = true;
        s.trace_pc = *pc;
    }
    s.heap = switch_set("AMBREL_HEAP_DIAG");
    s.request_alloc = switch_set("AMBREL_REQUEST_ALLOC_DIAG");
    s.world_stream = switch_set("AMBREL_WORLD_STREAM_DIAG");
    // A parsed value of 0 is kept and not replaced by the default; run_diagnostic_loop then leaves
    // out the tracking after each call.
    s.world_stream_manager = parse_address(std::getenv("AMBREL_WORLD_STREAM_MANAGER"))
                                 .value_or(kDefaultWorldStreamManager);
    s.world_stream_stop_at_callback = switch_set("AMBREL_WORLD_STREAM_STOP_AT_CALLBACK");
    s.file_object = switch_set("AMBREL_FILE_OBJECT_DIAG");
    s.file_object_stop_on_null = switch_set("AMBREL_FILE_OBJECT_STOP_ON_NULL");

    const bool diagnostics = switch_set("AMBREL_TRACE") || s.trace_on_error || s.trace_pc_valid ||
                             s.heap || s.request_alloc || s.world_stream ||
                             s.world_stream_stop_at_callback || s.file_object ||
                             s.file_object_stop_on_null;
    // The window loop runs none of the diagnostics, so it is chosen only for a profile with a
    // start and nothing else enabled. A start of 1000 alone selects it; the same start with the
    // heap switch set selects the diagnostic loop, which counts from its first pass and uses
    // neither start nor count. Strict progress does not influence the choice, as both loops honour
    // it.
    if (s.profile && s.profile_start != 0 && !diagnostics) {
        s.loop = DispatchLoopKind::ProfileWindow;
    } else if (s.profile || diagnostics) {
        s.loop = DispatchLoopKind::Diagnostic;
    }
    return s;
}

uint64_t read_progress_interval() { return number_switch("AMBREL_PROGRESS_EVERY", 0); }

void print_progress_line(uint64_t passes, uint32_t pc) {
    Line("[progress] dispatch=").dec(passes).field(" pc=", pc).emit();
}

void report_dispatch_count_if_enabled(uint64_t passes, uint64_t chained_calls, uint32_t pc) {
    if (!switch_set("AMBREL_REPORT_DISPATCH_COUNT")) {
        return;
    }
    Line("[dispatch-count] executed=")
        .dec(passes)
        .put(" chained=")
        .dec(chained_calls)
        .put(" total=")
        .dec(passes + chained_calls)
        .field(" pc=", pc)
        .emit();
}

// Runs `start` passes uncounted, then counts the pc of each pass up to `end`, prints the 30 most
// frequent and stops the runtime.
void run_profile_window(Runtime& runtime, const DispatchSwitches& switches,
                        uint64_t max_dispatches) {
    AllegrexContext& ctx = runtime.cpu();
    const uint64_t start = switches.profile_start;
    const uint64_t count = switches.profile_count;
    // Written as a subtraction after start <= max_dispatches is known, so start + count cannot
    // overflow. With a limit of 10000, start 1000 and count 500 end at 1500; start 9800 and count
    // 500 do not fit and end at 10000. A count of 0 also means up to the limit.
    const bool fits = count != 0 && start <= max_dispatches && count <= max_dispatches - start;
    const uint64_t end = fits ? start + count : max_dispatches;
    ProfileCounts counts;
    counts.reserve(4096);

    uint64_t n = 0;
    // With a start beyond the limit, the warm-up uses up all passes, `end` equals the limit and
    // nothing is sampled.
    const uint64_t warm_up = std::min(start, max_dispatches);
    // stopped() is tested before the step, so no pass begins after a stop. A step that returns
    // false has stopped the runtime, which also keeps the sampling loop from starting.
    while (n < warm_up && !runtime.stopped() &&
           profile_step(runtime, ctx, switches.strict_pc_progress)) {
        ++n;
    }
    while (n < end && !runtime.stopped()) {
        ++counts[ctx.pc];
        if (!profile_step(runtime, ctx, switches.strict_pc_progress)) {
            break;
        }
        ++n;
    }

    Line("[profile-window] start=")
        .dec(start)
        .put(" executed=")
        .dec(n)
        .put(" sampled=")
        .dec(n >= start ? n - start : 0)
        .field(" pc=", ctx.pc)
        .put(" unique=")
        .dec(uint64_t{counts.size()})
        .emit();
    print_profile(runtime, counts, "[profile-window] ", 30);
    report_interpreter_stats(20);
    if (!runtime.stopped()) {
        runtime.stop("Dispatch profile window complete at " + hex32(ctx.pc));
    }
}

// One pass resolves the function, records it in the ring, runs the enabled diagnostics, calls it
// and then checks the results. The order matters: diagnostics must see the registers on entry, and
// the ring entry must exist before anything can throw. Passes that fall back to the interpreter
// skip ring, diagnostics and post_dispatch hook, but are still profiled and checked for progress.
void run_diagnostic_loop(Runtime& runtime, const DispatchSwitches& switches,
                         uint64_t max_dispatches) {
    AllegrexContext& ctx = runtime.cpu();
    const RuntimeHooks& hooks = runtime_hooks();
    const bool starvation_accounting =
        hooks.starvation != nullptr && hooks.starvation_interval != 0;
    const bool track_world_stream = switches.world_stream && switches.world_stream_manager != 0;
    ProfileCounts counts;
    if (switches.profile) {
        counts.reserve(4096);
    }
    RecentDispatchRing ring;
    WorldStreamTracking world_stream;

    for (uint64_t n = 0; n < max_dispatches && !runtime.stopped(); ++n) {
        if (switches.profile) {
            ++counts[ctx.pc];
        }
        const uint32_t pc = ctx.pc;
        runtime.unwind_requested = false;
        const RecompiledFunction function = resolve_without_units(runtime, ctx, pc);
        // Looked up after resolving, because the missing-function hook may just have registered
        // the entry that carries the name.
        const std::string_view name = name_of(runtime, pc);

        if (function == nullptr) {
            if (!runtime.run_interpreter_fallback(ctx)) {
                runtime.stop("No recompiled function registered at " + hex32(pc));
                break;
            }
        } else {
            set_runtime_dispatch_pc(pc);
            count_dispatched_pc(pc);
            const int32_t uid = runtime_thread_uid();
            ring.write(pc, ctx, uid, runtime_thread_name());

            if (switches.heap && pc == kHeapCallback) {
                heap_diagnostic(runtime.memory);
            }
            if (switches.request_alloc) {
                request_alloc_diagnostic(runtime.memory, ctx, pc, uid);
            }
            if (switches.world_stream) {
                world_stream_diagnostic(runtime, switches, ctx, pc, uid);
            }
            if (switches.file_object) {
                file_object_diagnostic(runtime, switches, ctx, pc, uid);
            }
            // A diagnostic may have asked for a stop. Leaving here keeps the function from
            // running, so guest state stays as the diagnostic printed it.
            if (runtime.stopped()) {
                ring.advance();
                break;
            }
            if (switches.trace_pc_valid && switches.trace_pc == pc) {
                trace_pc_line(runtime, ctx, pc, name);
            }
            if (switch_set("AMBREL_TRACE")) {
                dispatch_trace_line(ctx, pc, name);
            }

            try {
                function(runtime, ctx);
            } catch (const Error& error) {
                // Printed before rethrowing, since the ring is local and is gone once the
                // exception leaves this function. The failing dispatch is the newest entry shown.
                if (switches.trace_on_error) {
                    ring.print_with_current("[recent-dispatches] oldest-to-newest count=");
                }
                throw Error(RuntimeInternals::dispatch_failure(runtime, error.what(), pc));
            }
            ctx.gpr[0] = 0;

            if (track_world_stream) {
                world_stream.after_call(runtime, switches.world_stream_manager, ctx, pc, uid);
            }
            if (hooks.post_dispatch != nullptr && !runtime.stopped()) {
                hooks.post_dispatch(runtime, ctx, pc, uid);
            }
            ring.advance();
        }

        if (starvation_accounting) {
            runtime.account_dispatch_work(ctx, true);
        }
        // ctx.pc is compared with the pc saved at the top of the pass, so this holds for
        // interpreted passes as well as for recompiled functions.
        if (switches.strict_pc_progress && !runtime.stopped() && ctx.pc == pc) {
            if (switches.trace_on_error) {
                unchanged_pc_line(ctx, pc, name);
            }
            runtime.stop(RuntimeInternals::unchanged_pc_reason(runtime, pc));
        }
    }

    // Each early exit from the loop follows a stop, so a runtime still running here has used up
    // its passes. With max_dispatches of 0 no pass ran, and the runtime is left unstopped. The
    // ring and the profile are printed only for this ending, not after an earlier stop.
    if (max_dispatches != 0 && !runtime.stopped()) {
        if (switches.trace_on_error) {
            ring.print_stored("[recent-dispatches] dispatch-limit oldest-to-newest count=");
        }
        if (switches.profile) {
            Line("[profile] dispatch limit pc=")
                .hex(ctx.pc)
                .put(" unique=")
                .dec(uint64_t{counts.size()})
                .emit();
            print_profile(runtime, counts, "[profile] ", 20);
        }
        runtime.stop("Dispatch limit reached at " + hex32(ctx.pc));
    }
    report_interpreter_stats(20);
}

}  // namespace ambrel
