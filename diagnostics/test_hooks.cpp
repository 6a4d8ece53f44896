/*
 * Lets environment switches steer or observe a running game by replacing guest functions and
 * system calls and by reading its memory at fixed addresses. install runs first: it loads the race
 * clock file and wraps the bound HLE handlers. flip then places the guest function hooks on its
 * first call, reads the other switches once and prints or changes memory on each displayed frame.
 * One State object ties these together: the seed hook starts the replay that the system time
 * handler consumes, and the rand hook collects calls that flip prints and clears.
 */
#include "diagnostics/test_hooks.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/env.h"
#include "diagnostics/console_line.h"
#include "core/allegrex_context.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "platform/file_stream.h"

namespace kelvane::test_hooks {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

// The supported game's addresses.
constexpr uint32_t kSeedFunction = 0x088E0558;
constexpr uint32_t kRandFunction = 0x088E0568;
// These three are compared with ra, so they are the addresses execution returns to after a call,
// not those of the call instructions.
constexpr uint32_t kTeamSeedCall = 0x0880E160;
constexpr uint32_t kRaceSeedCall = 0x08860150;
constexpr uint32_t kFrameTimeCall = 0x08804428;
constexpr uint32_t kRandStatePointer = 0x08AB1A6C;
constexpr uint32_t kRandSeedOffset = 88;
constexpr uint32_t kRaceClockPointer = 0x08B17C18;
constexpr uint32_t kRaceClockOffset = 68;
constexpr uint32_t kPlayerClassWord = 0x08AC259C;
constexpr uint32_t kPlayerClassOffset = 60;
constexpr uint32_t kPlayerSearchBase = 0x08800000;
// 24 MiB from the search base ends at 0x0A000000, the same address as kGameRamEnd.
constexpr uint32_t kPlayerSearchBytes = 24u << 20;
// Counted in flips: while no player object is known, the whole range is scanned at most once in 30
// flips.
constexpr uint64_t kPlayerSearchEvery = 30;
constexpr uint32_t kPlayerAiOffset = 1160;
constexpr uint32_t kPlayerFlagOffset = 204;
constexpr uint32_t kPlayerIndexOffset = 1152;
constexpr uint32_t kPlayerShieldOffset = 248;
constexpr uint32_t kPlayerTuningOffset = 200;
constexpr uint32_t kTuningShipOffset = 116;
constexpr uint32_t kShipShieldMaxOffset = 132;
constexpr uint32_t kShipRecords = 0x08B71FF0;
constexpr uint32_t kShipRecordBytes = 448;
constexpr uint32_t kShips = 8;

// Half open range: a pointer equal to the end is already outside. It filters pointers read from
// the game before they are followed.
constexpr uint32_t kGameRamBegin = 0x08800000;
constexpr uint64_t kGameRamEnd = 0x0A000000;

constexpr const char* kThreadMan = "ThreadManForUser";
constexpr uint32_t kSystemTimeWideNid = 0x82BC5777;

constexpr uint32_t kRandMultiplier = 1103515245;
constexpr uint32_t kRandIncrement = 12345;

// Indexes into gpr by the MIPS calling convention: v0 carries the result, a0 to a3 the first
// arguments, ra the return address.
constexpr int kV0 = 2;
constexpr int kA0 = 4;
constexpr int kA1 = 5;
constexpr int kA2 = 6;
constexpr int kA3 = 7;
constexpr int kRa = 31;

// What the race clock file holds, followed by the progress of its replay. The file part is filled
// once by race_clock; the replay part is started by seed_hook and advanced by system_time_wide.
struct RaceClock {
    bool loaded = false;
    std::string path;
    bool readable = false;
    bool active = false;
    std::optional<uint32_t> team;
    std::optional<uint32_t> race;
    // The first entry is only the origin the others are measured from, so n entries give n - 1
    // answers and fewer than two give none.
    std::vector<uint64_t> frames;
    std::optional<bool> unlocked;

    bool replaying = false;
    // Index of the frame time to answer with next; it starts at 1 because entry 0 is the origin.
    size_t next = 0;
    // The last time answered before the replay began. Replayed times are laid on top of it, so the
    // game sees its clock continue instead of jumping to the recorded values.
    uint64_t base = 0;
    // The last answer and the kernel clock at that moment, kept on every answer so that time can
    // run on from there when the replay ends.
    uint64_t last_answer = 0;
    uint64_t last_clock = 0;
    bool ran_out = false;
};

// The switches that flip acts on, read from the environment once; a later change of the
// environment has no effect until reset_for_tests.
struct Switches {
    bool read = false;
    bool trace_rand = false;
    bool no_damage = false;
    bool watch_ship = false;
    bool watch_grid = false;
    bool watch_rand = false;
    bool watch_rand_every_flip = false;
    std::vector<uint32_t> watched_words;
};

struct State {
    RaceClock clock;
    Switches switches;
    // The handler that was bound before system_time_wide took its place; callers other than the
    // frame timer are still passed to it.
    HleHandler system_time;
    // Runs of rand calls since the last flip as return address and count, in call order. Callers
    // A, A, B, A give A*2, B*1, A*1, so the sequence can be rebuilt from the printed line.
    std::vector<std::pair<uint32_t, uint32_t>> rand_runs;
    bool seed_hook_placed = false;
    bool rand_copy_placed = false;
    bool dot_applied = false;

    // Guest address of the player object, 0 while none is known.
    uint32_t player = 0;
    std::optional<uint64_t> last_search;
    // The last printed text of the player's ship and of each grid ship, without frame number and
    // time, so that an unchanged ship prints nothing.
    std::string ship_line;
    std::string grid_lines[kShips];

    // Tells a first seed of 0 from an unchanged one, as last_seed starts at 0 too.
    bool seed_seen = false;
    uint32_t last_seed = 0;
};

// Built on first use and never moved: reset_for_tests assigns into the same object, so references
// to it stay valid.
State& state() {
    static State instance;
    return instance;
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", 8, value);
    return text;
}

std::string lower_hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string fixed3(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

bool in_game_ram(uint32_t value) {
    return value >= kGameRamBegin && value < kGameRamEnd;
}

// Guest data decides where these reads land, so each is checked; an address
// outside guest memory is skipped, said once for each kind of read.
std::optional<uint32_t> word_at(const GuestMemory& memory, uint64_t address, const char* what) {
    // The address is 64 bits wide so that a guest pointer plus an offset cannot wrap round:
    // 0xFFFFFFFF + 88 is refused here instead of turning into the low address 87.
    if (address > UINT32_MAX || !memory.contains(static_cast<uint32_t>(address), 4)) {
        log_once(std::string("test-hooks-outside-") + what,
                 "[vesk] test hooks: " + std::string(what) + " at " + hex8(static_cast<uint32_t>(address)) +
                     " lies outside guest memory; skipped");
        return std::nullopt;
    }
    return memory.load32(static_cast<uint32_t>(address));
}

std::optional<float> float_at(const GuestMemory& memory, uint64_t address, const char* what) {
    const std::optional<uint32_t> word = word_at(memory, address, what);
    return word ? std::optional<float>(std::bit_cast<float>(*word)) : std::nullopt;
}

bool store_word(GuestMemory& memory, uint64_t address, uint32_t value, const char* what) {
    // The word is read only for its bounds check and its log line; a false result means that
    // nothing was written.
    if (!word_at(memory, address, what)) {
        return false;
    }
    memory.store32(static_cast<uint32_t>(address), value);
    return true;
}

RaceClock& race_clock() {
    RaceClock& clock = state().clock;
    if (clock.loaded) {
        return clock;
    }
    // Set before anything can fail, so an unset variable or an unreadable file is looked at once
    // and reported at most once.
    clock.loaded = true;
    const char* path = env("TEST_RACE_CLOCK");
    if (path == nullptr || *path == '\0') {
        return clock;
    }
    clock.path = path;
    platform::InputFileStream in(clock.path);
    if (!in) {
        print_line("[vesk] VESK_TEST_RACE_CLOCK=" + clock.path + ": cannot read it; ignored");
        return clock;
    }
    clock.readable = true;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        // A line needs a key and a value, separated by white space; blank lines, single words and
        // keys that begin with # are passed over, and anything after the value is ignored.
        if (!(words >> key >> value) || key[0] == '#') {
            continue;
        }
        // Base 0 takes the notation from the text: 0x10 is 16, 16 is 16 and 010 is 8. A value that
        // is no number gives 0.
        const uint64_t number = std::strtoull(value.c_str(), nullptr, 0);
        if (key == "unlocked") {
            clock.unlocked = number != 0;
        } else if (key == "frame") {
            // Frame lines add up in file order, while for the other keys the last line wins.
            clock.frames.push_back(number);
        } else if (key == "team") {
            clock.team = static_cast<uint32_t>(number);
        } else if (key == "race") {
            clock.race = static_cast<uint32_t>(number);
        }
    }
    clock.active = clock.team || clock.race || clock.frames.size() >= 2;
    if (!clock.active) {
        print_line("[vesk] VESK_TEST_RACE_CLOCK=" + clock.path + " holds no seed and no frame times; ignored");
    }
    // Happens while install runs, before the first flip calls apply_vfpu_dot, so an explicit
    // VFPU_DOT still overrides this mode.
    ambrel::AllegrexContext::vfpu_dot_mode() = 1;
    return clock;
}

std::string seed_text(const std::optional<uint32_t>& seed) {
    return seed ? hex8(*seed) : "-";
}

// Answers the frame timer from the recording and leaves every other caller to the saved handler.
// Before a replay it answers with the kernel clock, but it already records the answer, because
// seed_hook takes it as the base.
void system_time_wide(Runtime& runtime, AllegrexContext& context) {
    State& s = state();
    if (context.gpr[kRa] != kFrameTimeCall) {
        s.system_time(runtime, context);
        return;
    }
    RaceClock& clock = s.clock;
    Kernel& k = kernel();
    const uint64_t now = k.clock_us;
    uint64_t answer = now;
    if (clock.replaying && clock.next < clock.frames.size()) {
        // Only the distance from the first recorded time counts. With frames 1000, 1016, 1033 and
        // a base of 5000 the answers are 5016 and then 5033.
        answer = clock.frames[clock.next] + clock.base - clock.frames[0];
        ++clock.next;
    } else if (clock.replaying) {
        if (!clock.ran_out) {
            clock.ran_out = true;
            print_line("[vesk] frame times: the replay ran out at t=" + std::to_string(now) + "; the port's own from here");
        }
        // Adds the kernel time that has passed since the previous answer, so the clock goes on
        // without a jump. After an answer of 5033 given at clock 9000, a call at 9020 answers
        // 5053.
        answer = clock.last_answer + (now - clock.last_clock);
    }
    clock.last_answer = answer;
    clock.last_clock = now;
    k.finish64(context, answer);
}

// Wraps a handler in one that prints each call. The returned function owns both the name and the
// inner handler, so it outlives the list it was made from.
HleHandler tracing(std::string name, HleHandler inner) {
    return [name = std::move(name), inner = std::move(inner)](Runtime& runtime, AllegrexContext& context) {
        // The arguments and the time are copied before the inner handler runs, since it may
        // overwrite the registers or move the clock; v0 is read afterwards because it is the
        // result.
        const uint32_t a0 = context.gpr[kA0];
        const uint32_t a1 = context.gpr[kA1];
        const uint32_t a2 = context.gpr[kA2];
        const uint32_t a3 = context.gpr[kA3];
        const uint64_t t = kernel().clock_us;
        inner(runtime, context);
        print_line("[call] " + name + " a0=" + lower_hex(a0) + " a1=" + lower_hex(a1) + " a2=" + lower_hex(a2) +
            " a3=" + lower_hex(a3) + " v0=" + lower_hex(context.gpr[kV0]) + " t=" + std::to_string(t));
    };
}

// Runs in place of the guest's seed function, so it must store the seed itself and return by
// setting pc to ra. Two call sites, told apart by ra, can have their seed replaced; other callers
// keep the one they passed in a0.
void seed_hook(ambrel::CorpusRuntime& corpus, AllegrexContext& context) {
    Runtime& runtime = static_cast<Runtime&>(corpus);
    State& s = state();
    RaceClock& clock = s.clock;
    const uint32_t ra = context.gpr[kRa];
    uint32_t seed = context.gpr[kA0];
    // Empty for any other caller, and for these two when the file names no seed for them.
    const std::optional<uint32_t>& pinned =
        ra == kTeamSeedCall ? clock.team : (ra == kRaceSeedCall ? clock.race : std::nullopt);
    if ((ra == kTeamSeedCall || ra == kRaceSeedCall) && pinned) {
        print_line("[vesk] srand from " + hex8(ra) + " t=" + std::to_string(kernel().clock_us) + " seed " + hex8(seed) +
            " pinned to " + hex8(*pinned));
        seed = *pinned;
    }
    // The race's seed call marks the start of the replay, whether or not a race seed is pinned. A
    // later race starts it again from the first interval, on top of the latest answer.
    if (ra == kRaceSeedCall && clock.frames.size() >= 2) {
        clock.replaying = true;
        clock.next = 1;
        clock.base = clock.last_answer;
        clock.ran_out = false;
        print_line("[vesk] frame times replayed from here: " + std::to_string(clock.frames.size() - 1) + " answers");
    }
    const uint32_t pointer = word_at(runtime.memory, kRandStatePointer, "the random state pointer").value_or(0);
    store_word(runtime.memory, uint64_t{pointer} + kRandSeedOffset, seed, "the random seed");
    context.gpr[kA1] = pointer;
    context.pc = ra;
}

// Runs in place of the guest's random function: it notes the caller, then advances the generator
// itself. The arithmetic has to match the guest's, or turning the trace on would change the
// numbers the game draws.
void counting_rand(ambrel::CorpusRuntime& corpus, AllegrexContext& context) {
    Runtime& runtime = static_cast<Runtime&>(corpus);
    State& s = state();
    const uint32_t ra = context.gpr[kRa];
    if (!s.rand_runs.empty() && s.rand_runs.back().first == ra) {
        ++s.rand_runs.back().second;
    } else {
        s.rand_runs.emplace_back(ra, 1);
    }
    const uint32_t pointer = word_at(runtime.memory, kRandStatePointer, "the random state pointer").value_or(0);
    const uint64_t seed_address = uint64_t{pointer} + kRandSeedOffset;
    const uint32_t seed = word_at(runtime.memory, seed_address, "the random seed").value_or(0);
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. A state of 1 becomes
    // 1103515245 + 12345 = 1103527590.
    const uint32_t product = seed * kRandMultiplier;
    const uint32_t next = product + kRandIncrement;
    store_word(runtime.memory, seed_address, next, "the random seed");
    // The caller sees whatever registers this function leaves, so the pointer, both states and the
    // low product are set along with the result.
    context.gpr[kA0] = pointer;
    context.gpr[kA1] = next;
    context.gpr[kA2] = seed;
    context.lo = product;
    // The stored state keeps all 32 bits; only the returned value drops the top one and so is
    // never negative as a signed number.
    context.gpr[kV0] = next & 0x7FFFFFFF;
    context.pc = ra;
}

// Fills the switches at the first flip, when guest memory is at hand to check the watched
// addresses against.
void read_switches(const GuestMemory& memory) {
    Switches& w = state().switches;
    if (w.read) {
        return;
    }
    w.read = true;
    w.trace_rand = env_on("TRACE_RAND");
    w.no_damage = env_on("TEST_NO_DAMAGE");
    w.watch_ship = env_on("WATCH_SHIP");
    w.watch_grid = env_on("WATCH_GRID");
    w.watch_rand = env_on("WATCH_RAND");
    const char* rand = env("WATCH_RAND");
    w.watch_rand_every_flip = rand != nullptr && std::strcmp(rand, "2") == 0;
    if (const char* words = env("WATCH_WORDS"); words != nullptr && *words != '\0') {
        std::stringstream list(words);
        std::string part;
        while (std::getline(list, part, ',')) {
            // Read as hexadecimal with or without 0x. An address that passes the check below is
            // kept for good, which is why flip loads these words without checking again.
            const uint32_t address = static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 16));
            if (!memory.contains(address, 4)) {
                log_once("watch-words-" + hex8(address),
                         "[vesk] VESK_WATCH_WORDS: " + hex8(address) + " lies outside guest memory; left out");
                continue;
            }
            w.watched_words.push_back(address);
        }
    }
}

// An unset or empty variable leaves the mode as it is; fused selects 1 and any other text selects
// 0.
void apply_vfpu_dot() {
    const char* mode = env("VFPU_DOT");
    if (mode == nullptr || *mode == '\0') {
        return;
    }
    ambrel::AllegrexContext::vfpu_dot_mode() = std::strcmp(mode, "fused") == 0 ? 1 : 0;
}

// Prints the random state at a flip when it differs from the last one printed, or at every flip
// when WATCH_RAND is 2. Until the game has set a pointer into its own memory there is nothing to
// read and nothing is printed.
void watch_rand(const GuestMemory& memory, uint64_t flip) {
    State& s = state();
    const std::optional<uint32_t> pointer = word_at(memory, kRandStatePointer, "the random state pointer");
    if (!pointer || !in_game_ram(*pointer)) {
        return;
    }
    const std::optional<uint32_t> seed = word_at(memory, uint64_t{*pointer} + kRandSeedOffset, "the random seed");
    if (!seed) {
        return;
    }
    if (s.seed_seen && *seed == s.last_seed && !s.switches.watch_rand_every_flip) {
        return;
    }
    s.seed_seen = true;
    s.last_seed = *seed;
    // The race clock is optional here: without a usable pointer it prints as 0.000 and the seed is
    // still reported.
    uint32_t bits = 0;
    if (const std::optional<uint32_t> race = word_at(memory, kRaceClockPointer, "the race clock pointer");
        race && in_game_ram(*race)) {
        bits = word_at(memory, uint64_t{*race} + kRaceClockOffset, "the race clock").value_or(0);
    }
    print_line("[vesk] rand frame " + std::to_string(flip) + " t=" + std::to_string(kernel().clock_us) +
        " state=" + hex8(*seed) + " clock=" + fixed3(std::bit_cast<float>(bits)) + " (" + hex8(bits) + ")");
}

// The class word alone may also turn up in unrelated data, so a candidate must pass three field
// checks as well. The range up to the furthest field, 1164 bytes, is checked first, which covers
// the plain loads after it.
bool is_player(const GuestMemory& memory, uint32_t object) {
    const uint64_t end = uint64_t{object} + kPlayerAiOffset + 4;
    if (end > UINT32_MAX || !memory.contains(object, end - object)) {
        return false;
    }
    return memory.load32(object + kPlayerAiOffset) < 2 && memory.load8(object + kPlayerFlagOffset) == 0 &&
           memory.load32(object + kPlayerIndexOffset) < kShips;
}

void find_player(const GuestMemory& memory, uint64_t flip) {
    State& s = state();
    // A known object is kept as long as its class word is still in place. Once that word changes
    // the address is dropped, and a new search may follow in the same flip.
    if (s.player != 0) {
        const std::optional<uint32_t> mark =
            word_at(memory, uint64_t{s.player} + kPlayerClassOffset, "the player object");
        if (mark && *mark == kPlayerClassWord) {
            return;
        }
        s.player = 0;
    }
    // No search has been made yet when last_search is empty, so the first one runs at once. After
    // a search at flip 100 the next may run at flip 130.
    if (s.last_search && flip < *s.last_search + kPlayerSearchEvery) {
        return;
    }
    s.last_search = flip;
    const uint8_t* bytes = memory.raw_pointer(kPlayerSearchBase, kPlayerSearchBytes);
    if (bytes == nullptr) {
        return;
    }
    // Looks for the class word, which lies 60 bytes into an object. Starting at that offset keeps
    // the object's address from falling below the search base: a match at k = 316 gives
    // 0x08800100.
    for (uint32_t k = kPlayerClassOffset; k + 4 <= kPlayerSearchBytes; k += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + k, 4);
        if (word != kPlayerClassWord) {
            continue;
        }
        const uint32_t object = kPlayerSearchBase + k - kPlayerClassOffset;
        if (!is_player(memory, object)) {
            continue;
        }
        s.player = object;
        print_line("[vesk] ship frame " + std::to_string(flip) + " player object " + hex8(object) + " index " +
            std::to_string(memory.load32(object + kPlayerIndexOffset)));
        return;
    }
}

struct Ship {
    float velocity[3];
    float position[3];
    uint32_t lap;
    float distance;
    float clock;
};

// Reads one record from the array of ships; index 7, the last, starts at 0x08B71FF0 + 3136 =
// 0x08B72C30. The whole record is checked once, so the loads below need no check, but the caller
// must keep the index under kShips.
std::optional<Ship> ship_record(const GuestMemory& memory, uint32_t index) {
    const uint32_t base = kShipRecords + kShipRecordBytes * index;
    if (!memory.contains(base, kShipRecordBytes)) {
        log_once("test-hooks-outside-ship", "[vesk] test hooks: the ship records at " + hex8(base) +
                                                " lie outside guest memory; skipped");
        return std::nullopt;
    }
    auto f = [&](uint32_t offset) { return std::bit_cast<float>(memory.load32(base + offset)); };
    return Ship{{f(0), f(4), f(8)}, {f(32), f(36), f(40)}, memory.load32(base + 48), f(56), f(60)};
}

// The speed is printed only when given: watch_ship passes one, watch_grid does not.
std::string ship_text(const Ship& ship, std::optional<double> speed) {
    std::string line = "clock=" + fixed3(ship.clock) + " pos=" + fixed3(ship.position[0]) + "," +
                       fixed3(ship.position[1]) + "," + fixed3(ship.position[2]) + " vel=" +
                       fixed3(ship.velocity[0]) + "," + fixed3(ship.velocity[1]) + "," + fixed3(ship.velocity[2]);
    if (speed) {
        line += " kmh=" + fixed3(*speed);
    }
    return line + " dist=" + fixed3(ship.distance) + " lap=" + std::to_string(ship.lap);
}

// Needs a known player. Index and shield come from the player object, the movement from the ship
// record with that index.
void watch_ship(const GuestMemory& memory, uint64_t flip) {
    State& s = state();
    const std::optional<uint32_t> index =
        word_at(memory, uint64_t{s.player} + kPlayerIndexOffset, "the player object");
    const std::optional<float> shield = float_at(memory, uint64_t{s.player} + kPlayerShieldOffset, "the player object");
    // The index was checked when the player was found, but the game may have changed it since.
    if (!index || !shield || *index >= kShips) {
        return;
    }
    const std::optional<Ship> ship = ship_record(memory, *index);
    if (!ship) {
        return;
    }
    const double vx = ship->velocity[0];
    const double vy = ship->velocity[1];
    const double vz = ship->velocity[2];
    // The factor turns metres per second into km/h: a velocity of (30, 0, 40) has length 50 and
    // prints as 180.000.
    const double speed = std::sqrt(vx * vx + vy * vy + vz * vz) * 3.6;
    const std::string line = ship_text(*ship, speed) + " shield=" + fixed3(*shield);
    // Compared before frame and time are put in front, as those differ at every flip and would
    // defeat the comparison.
    if (line == s.ship_line) {
        return;
    }
    s.ship_line = line;
    print_line("[vesk] ship frame " + std::to_string(flip) + " t=" + std::to_string(kernel().clock_us) + " " + line);
}

void watch_grid(const GuestMemory& memory, uint64_t flip) {
    State& s = state();
    for (uint32_t k = 0; k < kShips; ++k) {
        const std::optional<Ship> ship = ship_record(memory, k);
        if (!ship) {
            return;
        }
        const std::string line = ship_text(*ship, std::nullopt);
        if (line == s.grid_lines[k]) {
            continue;
        }
        s.grid_lines[k] = line;
        print_line("[vesk] grid frame " + std::to_string(flip) + " k=" + std::to_string(k) + " " + line);
    }
}

// Follows player, tuning and ship to the shield's maximum and writes it over the current shield.
// Each pointer must lie in game memory before it is followed, so while the game is still building
// these objects the flip passes without a write.
void refill_shield(GuestMemory& memory) {
    State& s = state();
    const std::optional<uint32_t> tuning =
        word_at(memory, uint64_t{s.player} + kPlayerTuningOffset, "the player object");
    if (!tuning || !in_game_ram(*tuning)) {
        return;
    }
    const std::optional<uint32_t> ship = word_at(memory, uint64_t{*tuning} + kTuningShipOffset, "the ship tuning");
    if (!ship || !in_game_ram(*ship)) {
        return;
    }
    const std::optional<float> maximum = float_at(memory, uint64_t{*ship} + kShipShieldMaxOffset, "the ship's shield");
    // Written as a negated comparison so that a NaN is refused too; infinity needs the separate
    // test.
    if (!maximum || !(*maximum > 0.0f) || !std::isfinite(*maximum)) {
        return;
    }
    store_word(memory, uint64_t{s.player} + kPlayerShieldOffset, std::bit_cast<uint32_t>(*maximum),
               "the player object");
}

}  // namespace

Hooks install(HleRegistrar& registrar) {
    State& s = state();
    const RaceClock& clock = race_clock();
    if (clock.active) {
        print_line("[vesk] TEST SWITCH: race clock (VESK_TEST_RACE_CLOCK=" + clock.path + ": the AI team pick's seed " +
            seed_text(clock.team) + ", the race's seed " + seed_text(clock.race) + ", " +
            std::to_string(clock.frames.empty() ? 0 : clock.frames.size() - 1) +
            " frame times; a scorecard instrument, never for play)");
    }
    // The guard keeps a repeated install from saving system_time_wide as its own fallback, which
    // would make it call itself without end.
    if (clock.frames.size() >= 2 && !s.system_time) {
        s.system_time = registrar.bound_function(kThreadMan, kSystemTimeWideNid);
        if (s.system_time) {
            registrar.bind(kThreadMan, kSystemTimeWideNid, system_time_wide);
        }
    }
    if (env_on("TEST_NO_DAMAGE")) {
        print_line("[vesk] TEST SWITCH: no damage (VESK_TEST_NO_DAMAGE=1: the player's shield is refilled every flip; a "
            "sweep instrument, never for play)");
    }
    // Entries have the form module:nid with the nid in hexadecimal, separated by commas; one
    // without a colon is skipped silently. Tracing comes after the time handler is replaced, so a
    // trace of that function wraps the replacement and shows the replayed answers.
    if (const char* traced = env("TRACE_CALLS"); traced != nullptr && *traced != '\0') {
        std::stringstream list(traced);
        std::string entry;
        while (std::getline(list, entry, ',')) {
            const size_t colon = entry.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string module = entry.substr(0, colon);
            const std::string nid_text = entry.substr(colon + 1);
            const uint32_t nid = static_cast<uint32_t>(std::strtoul(nid_text.c_str(), nullptr, 16));
            HleHandler inner = registrar.bound_function(module, nid);
            if (!inner) {
                print_line("[vesk] TRACE_CALLS: nothing bound for " + entry);
                continue;
            }
            registrar.bind(module, nid, tracing(module + ":" + nid_text, std::move(inner)));
        }
    }
    const bool by_variable = env_on("TEST_UNLOCK_ALL");
    // An unlocked line in the race clock file wins over the environment variable, in both
    // directions; the variable counts only when the file has no such line.
    const bool unlock_all = clock.unlocked.value_or(by_variable);
    if (clock.unlocked && *clock.unlocked != by_variable) {
        const std::string v = *clock.unlocked ? "1" : "0";
        print_line("[vesk] VESK_TEST_RACE_CLOCK: unlocked " + v + " (the reference's route), so sceKernelGetGPI returns " +
            v);
    }
    if (unlock_all) {
        print_line("[vesk] TEST SWITCH: unlock all (VESK_TEST_UNLOCK_ALL=1: sceKernelGetGPI returns 1, which the "
            "frontend's lock checks read as everything unlocked; a sweep instrument, never for play)");
    }
    return Hooks{unlock_all};
}

// The order matters in places: the switches must be read before they are tested, and the ship is
// printed before its shield is refilled, so the line shows the damage of the frame.
void flip(ambrel::Runtime& runtime, uint64_t flip_number) {
    State& s = state();
    GuestMemory& memory = runtime.memory;
    if (!s.seed_hook_placed) {
        s.seed_hook_placed = true;
        // The hook needs the runtime, which install is not given, so it is placed at the first
        // flip and misses any seed call before that.
        if (race_clock().active) {
            runtime.register_function(kSeedFunction, seed_hook, "vesk_test_srand");
        }
    }
    read_switches(memory);
    const Switches& w = s.switches;
    if (w.trace_rand) {
        if (!s.rand_copy_placed) {
            s.rand_copy_placed = true;
            runtime.register_function(kRandFunction, counting_rand, "vesk_trace_rand");
        }
        // Empty at the flip that places the hook, and at flips without a rand call, which then
        // print no line.
        if (!s.rand_runs.empty()) {
            std::string line = "[vesk] rand calls frame " + std::to_string(flip_number) + ":";
            for (const auto& [caller, count] : s.rand_runs) {
                line += " " + hex8(caller) + "*" + std::to_string(count);
            }
            print_line(line);
            s.rand_runs.clear();
        }
    }
    if (!w.watched_words.empty()) {
        std::string line =
            "[vesk] words frame " + std::to_string(flip_number) + " t=" + std::to_string(kernel().clock_us) + ":";
        for (const uint32_t address : w.watched_words) {
            line += " " + hex8(memory.load32(address));
        }
        print_line(line);
    }
    if (!s.dot_applied) {
        s.dot_applied = true;
        apply_vfpu_dot();
    }
    if (w.watch_rand) {
        watch_rand(memory, flip_number);
    }
    // Everything below depends on the player object, so without these switches the costly memory
    // search is never made.
    if (!w.watch_ship && !w.no_damage && !w.watch_grid) {
        return;
    }
    find_player(memory, flip_number);
    if (w.watch_ship && s.player != 0) {
        watch_ship(memory, flip_number);
    }
    if (w.watch_grid) {
        if (s.player == 0) {
            for (std::string& line : s.grid_lines) {
                // Forgets the printed lines while there is no player, so that every ship is
                // printed afresh when one appears, even if its record has not changed.
                line.clear();
            }
            return;
        }
        watch_grid(memory, flip_number);
    }
    if (w.no_damage && s.player != 0) {
        refill_shield(memory);
    }
}

void reset_for_tests() {
    state() = State{};
}

}  // namespace kelvane::test_hooks
