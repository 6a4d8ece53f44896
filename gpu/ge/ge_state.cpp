/*
 * Interprets GE display lists: it fetches 32-bit words from guest memory, follows jumps, calls and
 * signals, and turns register commands into state. execute is the loop; it handles control flow
 * and draw commands and passes register commands to handle_command, which stores the argument in
 * raw and decodes it by way of a 256-entry table. Commands that depend on one another combine
 * through raw, so the two halves of an address may come in either order. State stays in the object
 * between runs, so a stopped list can be resumed. The trace records and the VRAM copies are static
 * and shared by all GeState objects.
 */
#include "gpu/ge/ge_state.h"

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "config/env.h"
#include "core/env_switch.h"
#include "core/guest_memory.h"
#include "gpu/ge/ge_trace.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// The GE's 24-bit float: the argument is the top 24 bits of an IEEE single.
float ge_float(uint32_t argument) {
    // The eight lowest mantissa bits become zero: argument 0x3F8000 gives the bits 0x3F800000,
    // which is 1.0.
    const uint32_t bits = argument << 8;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Low 24 bits from an address command, bits 24-31 from bits 16-23 of its
// width command; an address without a high byte lands in VRAM.
uint32_t ge_address(uint32_t low, uint32_t width_argument) {
    // With low 0x088000 and width argument 0x040200 the address is 0x04088000; the 0x0200 in the
    // lower half is the row width and does not enter it.
    uint32_t address = (low & 0x00FFFFFF) | ((width_argument & 0x00FF0000) << 8);
    if ((address & 0xFF000000) == 0) {
        address |= 0x04000000;
    }
    return address;
}

// Elements 0, 5, 10 and 15 are the diagonal, with row r, column c at 4r + c.
void set_identity(float (&matrix)[16]) {
    for (int i = 0; i < 16; ++i) {
        matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    }
}

// Loads one of the twelve values of a 4x3 matrix; the fourth column stays
// that of an affine matrix.
void load_affine(float (&matrix)[16], uint32_t& index, uint32_t argument) {
    // index counts packed values, three to a row, while the matrix has four per row: index 4 goes
    // to element 4 * 1 + 1 = 5 and index 11 to element 14. A select command can set an index up to
    // 15, so values past 11 are dropped, yet the index still advances.
    if (index <= 11) {
        matrix[4 * (index / 3) + index % 3] = ge_float(argument);
        matrix[3] = 0.0f;
        matrix[7] = 0.0f;
        matrix[11] = 0.0f;
        matrix[15] = 1.0f;
    }
    ++index;
}

// Tally for one key given to trace_unhandled. first_argument keeps the argument of the first
// sight; later ones do not replace it.
struct IgnoredCommand {
    uint64_t count = 0;
    uint32_t first_argument = 0;
};

// The ordered map makes report_ignored_commands print its keys in ascending order.
std::map<uint32_t, IgnoredCommand>& ignored_commands() {
    static std::map<uint32_t, IgnoredCommand> record;
    return record;
}

// One remembered copy. note_vram_copy masks both addresses before storing them, so a lookup must
// mask its address the same way.
struct VramCopy {
    uint32_t destination;
    uint32_t source;
    uint32_t size;
};

constexpr size_t kMaxVramCopies = 64;

// Ordered from oldest to newest: note_vram_copy appends at the back and evicts at the front, and
// find_vram_copy relies on this by searching from the back.
std::vector<VramCopy>& vram_copies() {
    static std::vector<VramCopy> copies;
    return copies;
}

// Per command, how often each argument was seen.
using ValueCounts = std::map<uint32_t, std::map<uint32_t, uint64_t>>;

// True on the first sight of the argument while the command has seen at
// most `limit` distinct arguments.
bool count_value(ValueCounts& counts, uint32_t command, uint32_t argument, size_t limit) {
    auto& values = counts[command];
    auto [it, inserted] = values.try_emplace(argument, 0);
    ++it->second;
    // The size is taken after the insertion, so with a limit of 24 the 24th distinct argument
    // still returns true and the 25th returns false, though it is stored and counted as well.
    return inserted && values.size() <= limit;
}

// The switches are evaluated once, when traces() is first called, and then hold for the rest of
// the program.
struct Traces {
    bool material = ge_switch("TRACE_MATERIAL");
    bool lighting = ge_switch("TRACE_LIGHTING");
    bool fb_textures = ge_switch("TRACE_FB_TEXTURES");
    ValueCounts material_values;
    ValueCounts lighting_values;
};

Traces& traces() {
    static Traces record;
    return record;
}

// VESK_TRACE_GE_LIST: "first[:count]" in C notation selects the runs traced.
struct ListTrace {
    bool enabled = false;
    uint64_t first = 0;
    uint64_t count = 1;
    // execute takes and raises this on each call, traced or not, so runs are numbered from 0
    // across all GeState objects.
    uint64_t next_run = 0;

    // An unset variable, or a number that does not parse, leaves enabled false. "5:2" selects runs
    // 5 and 6; "5" alone keeps the count of 1 and selects run 5.
    ListTrace() {
        const char* value = env("TRACE_GE_LIST");
        if (value == nullptr) {
            return;
        }
        const std::string text = value;
        const size_t colon = text.find(':');
        const auto first_value = ambrel::parse_c_unsigned(text.substr(0, colon).c_str());
        std::optional<uint64_t> count_value = 1;
        if (colon != std::string::npos) {
            count_value = ambrel::parse_c_unsigned(text.substr(colon + 1).c_str());
        }
        if (first_value && count_value) {
            enabled = true;
            first = *first_value;
            count = *count_value;
        }
    }
};

ListTrace& list_trace() {
    static ListTrace trace;
    return trace;
}

// Past this many printed commands a traced run goes on executing silently.
constexpr uint32_t kTracedCommandsPerRun = 20'000;

// handle_command tests for 0x18 to 0xD0 before calling this, so a range added outside those bounds
// needs that outer test widened too.
bool in_lighting_trace(uint32_t command) {
    return (command >= 0x18 && command <= 0x20) || (command >= 0x50 && command <= 0x52) ||
           (command >= 0x5D && command <= 0x9A) || (command >= 0xC8 && command <= 0xD0);
}

// What the register handler does with a command; commands that share an
// effect over a range of numbers share one kind.
enum class Reg : uint8_t {
    // The zero value, which table entries keep when make_register_table does not set them;
    // handle_command counts and records such commands.
    ignored,
    // The argument is just kept in raw for a later command: block_transfer reads 0xB2 to 0xB5,
    // 0xEB, 0xEC and 0xEE from there.
    raw_only,
    vertex_address,
    index_address,
    base,
    vertex_type,
    offset,
    lighting_enable,
    light_enable,
    depth_clamp,
    cull_enable,
    texture_enable,
    fog_enable,
    dither_enable,
    blend_enable,
    alpha_test_enable,
    depth_test_enable,
    stencil_enable,
    color_test_enable,
    bone_select,
    bone_load,
    world_select,
    world_load,
    view_select,
    view_load,
    projection_select,
    projection_load,
    texture_select,
    texture_load,
    viewport,
    texture_scale_offset,
    screen_offset,
    reverse_normals,
    material_update,
    emissive,
    material_ambient,
    material_diffuse,
    material_specular,
    material_alpha,
    specular_power,
    ambient_light,
    ambient_alpha,
    light_mode,
    light_type,
    light_position,
    light_direction,
    light_attenuation,
    spot_exponent,
    spot_cutoff,
    light_color,
    front_face,
    framebuffer_address,
    framebuffer_width,
    depth_address,
    depth_width,
    texture_address,
    texture_width,
    clut_address,
    clut_high,
    texture_size,
    map_mode,
    shade_light,
    texture_mode,
    texture_format,
    clut_load,
    clut_mode,
    texture_filter,
    texture_wrap,
    texture_level,
    texture_function,
    fog_end,
    fog_slope,
    fog_color,
    level_slope,
    framebuffer_format,
    clear_mode,
    scissor_start,
    scissor_end,
    min_z,
    max_z,
    color_test_function,
    color_test_reference,
    color_test_mask,
    alpha_test,
    stencil_test,
    stencil_op,
    depth_function,
    blend_mode,
    fixed_src,
    fixed_dst,
    dither_row,
    depth_write,
    color_mask,
    alpha_mask,
    transfer,
};

struct RegEntry {
    Reg kind = Reg::ignored;
    uint8_t first = 0;  // first command of the kind's range
};

// Evaluated at compile time. Each entry of a range stores the range's first command, from which
// handle_command derives the position within it. Where ranges overlap, the later call would win.
constexpr std::array<RegEntry, 256> make_register_table() {
    std::array<RegEntry, 256> table{};
    auto set = [&](uint32_t from, uint32_t to, Reg kind) {
        for (uint32_t c = from; c <= to; ++c) {
            table[c] = {kind, static_cast<uint8_t>(from)};
        }
    };
    auto one = [&](uint32_t command, Reg kind) { set(command, command, kind); };
    one(0x00, Reg::raw_only);
    // execute deals with 0x14 itself and does not pass it on; the entry matters for a direct call
    // to handle_command, which would otherwise count the command as ignored.
    one(0x14, Reg::raw_only);
    set(0xB2, 0xB5, Reg::raw_only);
    one(0xCB, Reg::raw_only);
    one(0xEB, Reg::raw_only);
    one(0xEC, Reg::raw_only);
    one(0xEE, Reg::raw_only);
    one(0x01, Reg::vertex_address);
    one(0x02, Reg::index_address);
    one(0x10, Reg::base);
    one(0x12, Reg::vertex_type);
    one(0x13, Reg::offset);
    one(0x17, Reg::lighting_enable);
    set(0x18, 0x1B, Reg::light_enable);
    one(0x1C, Reg::depth_clamp);
    one(0x1D, Reg::cull_enable);
    one(0x1E, Reg::texture_enable);
    one(0x1F, Reg::fog_enable);
    one(0x20, Reg::dither_enable);
    one(0x21, Reg::blend_enable);
    one(0x22, Reg::alpha_test_enable);
    one(0x23, Reg::depth_test_enable);
    one(0x24, Reg::stencil_enable);
    one(0x27, Reg::color_test_enable);
    one(0x2A, Reg::bone_select);
    one(0x2B, Reg::bone_load);
    one(0x3A, Reg::world_select);
    one(0x3B, Reg::world_load);
    one(0x3C, Reg::view_select);
    one(0x3D, Reg::view_load);
    one(0x3E, Reg::projection_select);
    one(0x3F, Reg::projection_load);
    one(0x40, Reg::texture_select);
    one(0x41, Reg::texture_load);
    set(0x42, 0x47, Reg::viewport);
    set(0x48, 0x4B, Reg::texture_scale_offset);
    set(0x4C, 0x4D, Reg::screen_offset);
    one(0x51, Reg::reverse_normals);
    one(0x53, Reg::material_update);
    one(0x54, Reg::emissive);
    one(0x55, Reg::material_ambient);
    one(0x56, Reg::material_diffuse);
    one(0x57, Reg::material_specular);
    one(0x58, Reg::material_alpha);
    one(0x5B, Reg::specular_power);
    one(0x5C, Reg::ambient_light);
    one(0x5D, Reg::ambient_alpha);
    one(0x5E, Reg::light_mode);
    set(0x5F, 0x62, Reg::light_type);
    set(0x63, 0x6E, Reg::light_position);
    set(0x6F, 0x7A, Reg::light_direction);
    set(0x7B, 0x86, Reg::light_attenuation);
    set(0x87, 0x8A, Reg::spot_exponent);
    set(0x8B, 0x8E, Reg::spot_cutoff);
    set(0x8F, 0x9A, Reg::light_color);
    one(0x9B, Reg::front_face);
    one(0x9C, Reg::framebuffer_address);
    one(0x9D, Reg::framebuffer_width);
    one(0x9E, Reg::depth_address);
    one(0x9F, Reg::depth_width);
    set(0xA0, 0xA7, Reg::texture_address);
    set(0xA8, 0xAF, Reg::texture_width);
    one(0xB0, Reg::clut_address);
    one(0xB1, Reg::clut_high);
    set(0xB8, 0xBF, Reg::texture_size);
    one(0xC0, Reg::map_mode);
    one(0xC1, Reg::shade_light);
    one(0xC2, Reg::texture_mode);
    one(0xC3, Reg::texture_format);
    one(0xC4, Reg::clut_load);
    one(0xC5, Reg::clut_mode);
    one(0xC6, Reg::texture_filter);
    one(0xC7, Reg::texture_wrap);
    one(0xC8, Reg::texture_level);
    one(0xC9, Reg::texture_function);
    one(0xCD, Reg::fog_end);
    one(0xCE, Reg::fog_slope);
    one(0xCF, Reg::fog_color);
    one(0xD0, Reg::level_slope);
    one(0xD2, Reg::framebuffer_format);
    one(0xD3, Reg::clear_mode);
    one(0xD4, Reg::scissor_start);
    one(0xD5, Reg::scissor_end);
    one(0xD6, Reg::min_z);
    one(0xD7, Reg::max_z);
    one(0xD8, Reg::color_test_function);
    one(0xD9, Reg::color_test_reference);
    one(0xDA, Reg::color_test_mask);
    one(0xDB, Reg::alpha_test);
    one(0xDC, Reg::stencil_test);
    one(0xDD, Reg::stencil_op);
    one(0xDE, Reg::depth_function);
    one(0xDF, Reg::blend_mode);
    one(0xE0, Reg::fixed_src);
    one(0xE1, Reg::fixed_dst);
    set(0xE2, 0xE5, Reg::dither_row);
    one(0xE7, Reg::depth_write);
    one(0xE8, Reg::color_mask);
    one(0xE9, Reg::alpha_mask);
    one(0xEA, Reg::transfer);
    return table;
}

// Indexed by the top byte of a command word, so 256 entries cover every possible command.
constexpr std::array<RegEntry, 256> kRegisterTable = make_register_table();

}  // namespace

// Runs the list from pc and returns where it stopped. finished becomes true only at an end command
// (0x0C), and the result is then the address behind it. At the stall address, at a limit or at an
// unreadable word, the result is the first command not executed; for calls nested too deep it is
// the call itself. A stall of 0 means none. Registers and call stack persist, so the caller can go
// on from the returned address.
uint32_t GeState::execute(const ambrel::GuestMemory& memory, uint32_t pc, uint32_t stall, bool& finished) {
    finished = false;
    // set_identity and load_affine both leave 1 in world[15], so a 0 there shows that the matrices
    // have not been set up yet. This one element decides for all four matrices.
    if (world[15] == 0.0f) {
        set_identity(world);
        set_identity(view);
        set_identity(projection);
        set_identity(texture_matrix);
    }

    ListTrace& trace = list_trace();
    const uint64_t run = trace.next_run++;
    // Subtracting first, rather than adding count to it, cannot overflow for a huge count; the
    // test before it keeps the subtraction from wrapping.
    const bool traced = trace.enabled && run >= trace.first && run - trace.first < trace.count;
    uint32_t traced_commands = 0;
    if (traced) {
        platform::print_line(std::cerr, "[ge-list] run ", run, " from ", hex_upper8(pc));
    }

    // Commands are fetched through a host window over the list, asked for
    // again only when the address leaves it.
    constexpr uint32_t kWindowBytes = 1024;
    const uint8_t* window = nullptr;
    uint32_t window_start = 0;
    uint32_t window_size = 0;

    // The vertex allowance is per run, so a resumed list starts with a fresh one.
    run_vertices = 0;
    for (uint32_t executed = 0;; ++executed) {
        // Ends a list that jumps in a circle, which would otherwise never return. Like the two
        // tests below, it comes before the fetch, so the pc returned has not been executed.
        if (executed >= kMaxCommandsPerRun) {
            ge_warn_once("ge-command-cap", "[ge] display list stopped at " + hex_upper8(pc) +
                                               ": the run reached its limit of " +
                                               std::to_string(kMaxCommandsPerRun) + " commands");
            return pc;
        }
        // Tested for equality and before the fetch, so the word at the stall address is not read,
        // and a list that jumps past that address does not stop for it.
        if (stall != 0 && pc == stall) {
            return pc;
        }
        if (run_vertices >= kMaxVerticesPerRun) {
            ge_warn_once("ge-vertex-cap", "[ge] display list stopped at " + hex_upper8(pc) +
                                              ": the run reached its limit of " +
                                              std::to_string(kMaxVerticesPerRun) + " vertices");
            return pc;
        }
        uint32_t word;
        // A pc below window_start wraps to a huge unsigned value, so the one comparison below
        // catches jumps backwards as well as forwards.
        uint32_t into = pc - window_start;
        // window_size - 4 is the last offset with a whole word behind it, 1020 for a full window.
        // For size 0, as at the start, that subtraction wraps, and the second test is what forces
        // a new window.
        if (into > window_size - 4 || window_size < 4) {
            window = memory.raw_pointer(pc, kWindowBytes);
            window_size = kWindowBytes;
            if (window == nullptr) {
                // When the full window is refused, the four bytes of this word are tried alone
                // before falling back to load32.
                window = memory.raw_pointer(pc, 4);
                window_size = 4;
            }
            window_start = pc;
            into = 0;
        }
        if (window != nullptr) {
            std::memcpy(&word, window + into, sizeof word);
        } else if (memory.contains(pc, 4)) {
            word = memory.load32(pc);
            // An empty window makes the next word ask for a host pointer again.
            window_size = 0;
        } else {
            return pc;
        }
        if (traced && traced_commands < kTracedCommandsPerRun) {
            ++traced_commands;
            platform::print_line(std::cerr, "[ge-list] ", hex_upper8(pc), ' ', hex_upper8(word));
        }
        // pc moves on before the dispatch, so calls save and signals report the word that follows;
        // at keeps the address of the command itself.
        const uint32_t at = pc;
        pc += 4;
        const uint32_t command = word >> 24;
        const uint32_t argument = word & 0x00FFFFFF;

        switch (command) {
        case 0x04:
            draw_primitive(memory, argument);
            break;
        case 0x05:
        case 0x06:
            draw_patch(memory, command, argument);
            break;
        case 0x08:
            // The operand is joined with base by OR, then offset is added. The mask keeps 28 bits
            // and drops the lowest two, since commands are four bytes long. With base 0x08000000,
            // offset 0 and argument 0x801000 the target is 0x08801000.
            pc = ((argument | base) + offset) & 0x0FFFFFFC;
            break;
        case 0x09:
            break;
        case 0x0A:
            // The return address must be saved before pc is overwritten by the target.
            if (!push_call(pc, at)) {
                return at;
            }
            pc = ((argument | base) + offset) & 0x0FFFFFFC;
            break;
        case 0x0B:
            // A return without an open call is passed over, and the list continues with the next
            // word.
            if (!call_stack.empty()) {
                pc = call_stack.back();
                call_stack.pop_back();
            }
            break;
        case 0x0C:
            finished = true;
            return pc;
        case 0x0E: {
            const uint32_t behaviour = (argument >> 16) & 0xFF;
            // Behaviours below 0x10 just notify: the sink gets the 16-bit value and the address of
            // the next word, and the list continues once it returns.
            if (behaviour < 0x10) {
                if (signal_sink) {
                    signal_sink(argument & 0xFFFF, pc);
                }
                break;
            }
            // Only 0x10 to 0x12 with an end word directly behind them change the flow. The
            // contains test must come before load32. Anything else is recorded under 0xE00 |
            // behaviour and the list continues with the next word.
            if (behaviour > 0x12 || !memory.contains(pc, 4) || (memory.load32(pc) >> 24) != 0x0C) {
                trace_unhandled(0xE00 | behaviour, argument);
                break;
            }
            // The jump, call and return signals take their target from the
            // end word that follows them, without base or offset.
            const uint32_t end_word = memory.load32(pc);
            // The end word is an operand here. If it were not stepped over, the call signal would
            // save its address and the matching return would end the list there.
            pc += 4;
            // Argument 0x100880 with end word 0x0C001000 gives 0x08800000 | 0x1000 = 0x08801000.
            // The mask 0xFFFC keeps the target word-aligned.
            const uint32_t target = ((argument & 0xFFF) << 16) | (end_word & 0xFFFC);
            if (behaviour == 0x10) {
                pc = target;
            } else if (behaviour == 0x11) {
                if (!push_call(pc, at)) {
                    return at;
                }
                pc = target;
            } else if (!call_stack.empty()) {
                pc = call_stack.back();
                call_stack.pop_back();
            }
            break;
        }
        case 0x0F:
            if (signal_sink) {
                // Bit 16 lets the sink tell this command from a signal, whose value has 16 bits.
                // The list is not finished yet; that takes the end command.
                signal_sink(0x10000 | (argument & 0xFFFF), pc);
            }
            break;
        case 0x14:
            // The offset becomes the address of this very command, so later operands are relative
            // to its place in the list. handle_command is not told that address, hence the case
            // here.
            offset = at;
            break;
        case 0x3C:
            // Noted here because handle_command does not receive the command's address; the
            // register itself is still handled there.
            view_select_address = at;
            handle_command(memory, command, argument);
            break;
        default:
            handle_command(memory, command, argument);
            break;
        }
    }
}

// Shared by the call command and the call signal. On false nothing was pushed and the stack is
// empty, and execute must stop at the call. The depth is tested before the push, so at most
// kMaxCallDepth addresses are held.
bool GeState::push_call(uint32_t return_address, uint32_t at) {
    if (call_stack.size() >= kMaxCallDepth) {
        // A list this deep calls itself; the return addresses it left are
        // dropped with it so that the next list starts from a sane stack.
        call_stack.clear();
        ge_warn_once("ge-call-depth", "[ge] display list stopped at " + hex_upper8(at) +
                                          ": calls nested deeper than " + std::to_string(kMaxCallDepth));
        return false;
    }
    call_stack.push_back(return_address);
    return true;
}

// Applies one register command. command must be below 256 because it indexes kRegisterTable;
// execute ensures this by taking the top byte of the word.
void GeState::handle_command(const ambrel::GuestMemory& memory, uint32_t command, uint32_t argument) {
    (void)memory;
    // Stored for every command, ignored ones included, because the address pairs and
    // block_transfer read the arguments of other commands from here.
    raw[command] = argument;

    // count_value stands last in both conditions, so arguments are counted just while the trace is
    // on and the command belongs to it.
    if (command >= 0x18 && command <= 0xD0) {
        Traces& trace = traces();
        if (trace.material && command >= 0x53 && command <= 0x5C &&
            count_value(trace.material_values, command, argument, 24)) {
            platform::print_line(std::cout, "[material] cmd=0x", hex_lower(command), " value=0x", hex_lower(argument));
        }
        if (trace.lighting && in_lighting_trace(command) &&
            count_value(trace.lighting_values, command, argument, 16)) {
            platform::print_line(std::cout, "[lighting] cmd=0x", hex_lower(command), " value=0x", hex_lower(argument),
                                 " float=", ge_float(argument));
        }
    }

    const RegEntry entry = kRegisterTable[command];
    // Command 0x93 lies in the light colour range that starts at 0x8F, so n = 4: light 4 / 3 = 1,
    // colour 4 % 3 = 1, its diffuse colour.
    const uint32_t n = command - entry.first;  // position within the kind's range
    const bool bit0 = (argument & 1) != 0;
    switch (entry.kind) {
    case Reg::ignored:
        ++ignored;
        trace_unhandled(command, argument);
        break;
    case Reg::raw_only:
        break;
    case Reg::vertex_address:
        // Resolved at once, so a later change of base or offset does not move it. Unlike a jump
        // target it keeps its two lowest bits.
        vertex_address = ((argument | base) + offset) & 0x0FFFFFFF;
        break;
    case Reg::index_address:
        index_address = ((argument | base) + offset) & 0x0FFFFFFF;
        break;
    case Reg::base:
        // Argument bits 16-19 become address bits 24-27: 0x080000 gives 0x08000000.
        base = (argument << 8) & 0x0F000000;
        break;
    case Reg::vertex_type:
        vertex_type = argument;
        break;
    case Reg::offset:
        offset = argument << 8;
        break;
    case Reg::lighting_enable:
        lighting_enabled = bit0;
        break;
    case Reg::light_enable:
        lighting.lights[n].enabled = bit0;
        // The generation counters rise on each write, even one that repeats the old value. The
        // lights, the ambient light and the fog values count here; material registers and the
        // light mode raise material_generation. A newly handled register of either group must
        // raise its counter too.
        ++light_generation;
        break;
    case Reg::depth_clamp:
        depth_clamp = bit0;
        break;
    case Reg::cull_enable:
        cull_enabled = bit0;
        break;
    case Reg::texture_enable:
        texture.enabled = bit0;
        break;
    case Reg::fog_enable:
        fog.enabled = bit0;
        break;
    case Reg::dither_enable:
        dither.enabled = bit0;
        break;
    case Reg::blend_enable:
        blend.enabled = bit0;
        break;
    case Reg::alpha_test_enable:
        alpha_test.enabled = bit0;
        break;
    case Reg::depth_test_enable:
        depth.test = bit0;
        break;
    case Reg::stencil_enable:
        stencil.enabled = bit0;
        break;
    case Reg::color_test_enable:
        color_test.enabled = bit0;
        break;
    case Reg::bone_select:
        bone_index = argument & 0x7F;
        break;
    case Reg::bone_load:
        // The select command allows up to 127, but values exist for 0 to 95, twelve for each of
        // eight matrices. Later ones are dropped while the index still advances.
        if (bone_index <= 95) {
            bones[bone_index] = ge_float(argument);
        }
        ++bone_index;
        break;
    case Reg::world_select:
        world_index = argument & 0xF;
        break;
    case Reg::world_load:
        load_affine(world, world_index, argument);
        break;
    case Reg::view_select:
        view_index = argument & 0xF;
        break;
    case Reg::view_load:
        load_affine(view, view_index, argument);
        break;
    case Reg::projection_select:
        projection_index = argument & 0xF;
        break;
    case Reg::projection_load:
        // The projection takes all sixteen values in storage order, with no fixed fourth column as
        // in load_affine.
        if (projection_index <= 15) {
            projection[projection_index] = ge_float(argument);
        }
        ++projection_index;
        break;
    case Reg::texture_select:
        texture_index = argument & 0xF;
        break;
    case Reg::texture_load:
        load_affine(texture_matrix, texture_index, argument);
        break;
    case Reg::viewport: {
        // The order must follow the command numbers from 0x42 to 0x47, since n picks the pointer.
        float* const fields[] = {&viewport.scale_x,  &viewport.scale_y,  &viewport.scale_z,
                                 &viewport.center_x, &viewport.center_y, &viewport.center_z};
        *fields[n] = ge_float(argument);
        break;
    }
    case Reg::texture_scale_offset: {
        float* const fields[] = {&texture.scale_u, &texture.scale_v, &texture.offset_u, &texture.offset_v};
        *fields[n] = ge_float(argument);
        break;
    }
    // The low 16 bits are fixed point with four fraction bits: 0x7000 is 28672, and 28672 / 16 =
    // 1792.0.
    case Reg::screen_offset:
        (n == 0 ? viewport.offset_x : viewport.offset_y) = static_cast<float>(argument & 0xFFFF) * 0.0625f;
        break;
    case Reg::reverse_normals:
        lighting.reverse_normals = bit0;
        ++material_generation;
        break;
    case Reg::material_update:
        lighting.material_update = argument & 7;
        ++material_generation;
        break;
    case Reg::emissive:
        lighting.emissive = argument & 0xFFFFFF;
        ++material_generation;
        break;
    case Reg::material_ambient:
        // Colour and alpha come in separate commands but share one word, so this keeps the top
        // byte and material_alpha keeps the lower three.
        material_ambient = (material_ambient & 0xFF000000) | (argument & 0xFFFFFF);
        ++material_generation;
        break;
    case Reg::material_diffuse:
        lighting.diffuse = argument & 0xFFFFFF;
        ++material_generation;
        break;
    case Reg::material_specular:
        lighting.specular = argument & 0xFFFFFF;
        ++material_generation;
        break;
    case Reg::material_alpha:
        material_ambient = (material_ambient & 0x00FFFFFF) | ((argument & 0xFF) << 24);
        ++material_generation;
        break;
    case Reg::specular_power:
        lighting.specular_power = ge_float(argument);
        ++material_generation;
        break;
    case Reg::ambient_light:
        lighting.ambient = argument & 0xFFFFFF;
        ++light_generation;
        break;
    case Reg::ambient_alpha:
        lighting.ambient_alpha = argument & 0xFF;
        ++light_generation;
        break;
    case Reg::light_mode:
        lighting.mode = argument & 1;
        ++material_generation;
        break;
    case Reg::light_type:
        lighting.lights[n].computation = argument & 3;
        lighting.lights[n].type = (argument >> 8) & 3;
        ++light_generation;
        break;
    case Reg::light_position:
        lighting.lights[n / 3].position[n % 3] = ge_float(argument);
        ++light_generation;
        break;
    case Reg::light_direction:
        lighting.lights[n / 3].direction[n % 3] = ge_float(argument);
        ++light_generation;
        break;
    case Reg::light_attenuation:
        lighting.lights[n / 3].attenuation[n % 3] = ge_float(argument);
        ++light_generation;
        break;
    case Reg::spot_exponent:
        lighting.lights[n].spot_exponent = ge_float(argument);
        ++light_generation;
        break;
    case Reg::spot_cutoff:
        lighting.lights[n].spot_cutoff = ge_float(argument);
        ++light_generation;
        break;
    case Reg::light_color: {
        LightState& light = lighting.lights[n / 3];
        uint32_t* const colours[] = {&light.ambient, &light.diffuse, &light.specular};
        *colours[n % 3] = argument & 0xFFFFFF;
        ++light_generation;
        break;
    }
    case Reg::front_face:
        front_face = bit0;
        break;
    case Reg::framebuffer_address:
        // The high address byte travels in the width command. Both commands rebuild the address
        // from the other's last argument in raw, so their order does not matter.
        framebuffer_address = ge_address(argument, raw[0x9D]);
        break;
    case Reg::framebuffer_width:
        framebuffer_width = argument & 0xFFFF;
        framebuffer_address = ge_address(raw[0x9C], argument);
        break;
    case Reg::depth_address:
        depth_address = ge_address(argument, raw[0x9F]);
        break;
    case Reg::depth_width:
        depth_width = argument & 0xFFFF;
        depth_address = ge_address(raw[0x9E], argument);
        break;
    case Reg::texture_address: {
        // 0xA8 + n is the width command of the same mip level. n = 0 is the base level; levels 1
        // to 7 sit in texture.level[0] to level[6].
        const uint32_t address = ge_address(argument, raw[0xA8 + n]);
        (n == 0 ? texture.address : texture.level[n - 1].address) = address;
        break;
    }
    case Reg::texture_width: {
        const uint32_t address = ge_address(raw[0xA0 + n], argument);
        const uint32_t width = argument & 0xFFFF;
        if (n == 0) {
            texture.address = address;
            texture.buffer_width = width;
        } else {
            texture.level[n - 1].address = address;
            texture.level[n - 1].buffer_width = width;
        }
        break;
    }
    case Reg::clut_address:
        texture.clut_address = ge_address(argument, raw[0xB1]);
        break;
    case Reg::clut_high:
        texture.clut_address = ge_address(raw[0xB0], argument);
        break;
    case Reg::texture_size: {
        // The fields are exponents: argument 0x0807 gives 128 by 256. The largest, 1 << 15 =
        // 32768, still fits in 16 bits.
        const auto width = static_cast<uint16_t>(1u << (argument & 0xF));
        const auto height = static_cast<uint16_t>(1u << ((argument >> 8) & 0xF));
        if (n == 0) {
            texture.width = width;
            texture.height = height;
        } else {
            texture.level[n - 1].width = width;
            texture.level[n - 1].height = height;
        }
        break;
    }
    case Reg::map_mode:
        texture_map_mode = argument & 3;
        texture_projection_mode = (argument >> 8) & 3;
        break;
    case Reg::shade_light:
        shade_light_u = argument & 3;
        shade_light_v = (argument >> 8) & 3;
        break;
    case Reg::texture_mode:
        texture.swizzled = bit0;
        // The field counts the levels beyond the base: 0 gives one level, and 7 gives eight, which
        // fills texture.level.
        texture.levels = ((argument >> 16) & 7) + 1;
        break;
    case Reg::texture_format:
        texture.format = static_cast<TextureFormat>(argument & 0xF);
        break;
    case Reg::clut_load: {
        // The unit is a block of 32 bytes. 64 is taken whole and gives 2048 bytes, while 65 is cut
        // to its low six bits, 1, and gives 32. A count of zero leaves both recorded sizes as they
        // were.
        const uint32_t blocks = (argument & 0x7F) == 64 ? 64 : (argument & 0x3F);
        if (blocks != 0) {
            texture.clut_loaded_bytes = 32 * blocks;
            // The maximum does not fall, so a smaller load after a larger one leaves the larger
            // size on record.
            if (texture.clut_loaded_bytes > texture.clut_max_loaded_bytes) {
                texture.clut_max_loaded_bytes = texture.clut_loaded_bytes;
            }
        }
        break;
    }
    case Reg::clut_mode:
        // The command number goes back into the top byte, so the field holds a whole command word,
        // as its start value does.
        texture.clut_mode = argument | 0xC5000000;
        texture.clut_format = argument & 3;
        texture.clut_shift = (argument >> 2) & 0x1F;
        texture.clut_mask = (argument >> 8) & 0xFF;
        texture.clut_start = (argument >> 16) & 0x1F;
        break;
    case Reg::texture_filter:
        texture.min_filter = argument & 7;
        texture.mag_filter = (argument >> 8) & 1;
        break;
    case Reg::texture_wrap:
        texture.clamp_u = argument & 1;
        texture.clamp_v = (argument >> 8) & 1;
        break;
    case Reg::texture_level:
        texture.level_mode = argument & 3;
        // The cast makes the byte signed: 0xF0 becomes -16.
        texture.level_bias = static_cast<int8_t>((argument >> 16) & 0xFF);
        break;
    case Reg::texture_function:
        texture.function = argument & 7;
        texture.alpha = ((argument >> 8) & 1) != 0;
        break;
    case Reg::fog_end:
        fog.end = ge_float(argument);
        ++light_generation;
        break;
    case Reg::fog_slope:
        fog.slope = ge_float(argument);
        ++light_generation;
        break;
    case Reg::fog_color:
        fog.color = argument & 0xFFFFFF;
        ++light_generation;
        break;
    case Reg::level_slope:
        texture.level_slope = ge_float(argument);
        break;
    case Reg::framebuffer_format:
        framebuffer_format = argument & 3;
        break;
    case Reg::clear_mode:
        clear_mode = bit0;
        clear_flags = (argument >> 8) & 7;
        break;
    case Reg::scissor_start:
        viewport.scissor_x1 = argument & 0x3FF;
        viewport.scissor_y1 = (argument >> 10) & 0x3FF;
        break;
    case Reg::scissor_end:
        // Both coordinates are packed in ten bits each: 0x043DDF gives x = 479 and y = 271, the
        // inclusive corner of a 480 by 272 area.
        viewport.scissor_x2 = argument & 0x3FF;
        viewport.scissor_y2 = (argument >> 10) & 0x3FF;
        break;
    case Reg::min_z:
        depth.min_z = static_cast<uint16_t>(argument & 0xFFFF);
        break;
    case Reg::max_z:
        depth.max_z = static_cast<uint16_t>(argument & 0xFFFF);
        break;
    case Reg::color_test_function:
        color_test.function = argument & 3;
        break;
    case Reg::color_test_reference:
        color_test.reference = argument & 0xFFFFFF;
        break;
    case Reg::color_test_mask:
        color_test.mask = argument & 0xFFFFFF;
        break;
    case Reg::alpha_test:
        alpha_test.function = argument & 7;
        alpha_test.reference = (argument >> 8) & 0xFF;
        alpha_test.mask = (argument >> 16) & 0xFF;
        break;
    case Reg::stencil_test:
        stencil.function = argument & 7;
        stencil.reference = (argument >> 8) & 0xFF;
        stencil.mask = (argument >> 16) & 0xFF;
        break;
    case Reg::stencil_op:
        stencil.fail_op = argument & 7;
        stencil.depth_fail_op = (argument >> 8) & 7;
        stencil.pass_op = (argument >> 16) & 7;
        break;
    case Reg::depth_function:
        depth.function = argument & 7;
        break;
    case Reg::blend_mode:
        blend.src = argument & 0xF;
        blend.dst = (argument >> 4) & 0xF;
        blend.equation = (argument >> 8) & 0xF;
        break;
    case Reg::fixed_src:
        blend.fixed_src = argument;
        break;
    case Reg::fixed_dst:
        blend.fixed_dst = argument;
        break;
    case Reg::dither_row:
        dither.rows[n] = argument & 0xFFFF;
        break;
    case Reg::depth_write:
        // A set bit turns depth writes off, so the field has the opposite sense.
        depth.write = !bit0;
        break;
    case Reg::color_mask:
        color_mask = argument & 0xFFFFFF;
        break;
    case Reg::alpha_mask:
        alpha_mask = argument & 0xFF;
        break;
    case Reg::transfer:
        block_transfer(argument);
        break;
    }
}

// Builds the transfer from the arguments last stored in raw. None of them is cleared, so a list
// may start a second transfer after rewriting just the registers that differ.
void GeState::block_transfer(uint32_t argument) {
    BlockTransfer transfer;
    transfer.src_address = ge_address(raw[0xB2], raw[0xB3]);
    transfer.src_stride = raw[0xB3] & 0xFFFF;
    transfer.src_x = raw[0xEB] & 0x3FF;
    transfer.src_y = (raw[0xEB] >> 10) & 0x3FF;
    transfer.dst_address = ge_address(raw[0xB4], raw[0xB5]);
    transfer.dst_stride = raw[0xB5] & 0xFFFF;
    transfer.dst_x = raw[0xEC] & 0x3FF;
    transfer.dst_y = (raw[0xEC] >> 10) & 0x3FF;
    // The registers hold the size minus one: 479 means 480 and 0 means 1, so neither side can be
    // zero, and the largest is 1024.
    transfer.width = (raw[0xEE] & 0x3FF) + 1;
    transfer.height = ((raw[0xEE] >> 10) & 0x3FF) + 1;
    transfer.bytes_per_pixel = (argument & 1) != 0 ? 4 : 2;
    if (traces().fb_textures) {
        platform::print_line(std::cout, "[fbtex] block transfer 0x", hex_lower(transfer.src_address), " (",
                             transfer.src_x, ',', transfer.src_y, " row ", transfer.src_stride, ") -> 0x",
                             hex_lower(transfer.dst_address), " (", transfer.dst_x, ',', transfer.dst_y, " row ",
                             transfer.dst_stride, ") ", transfer.width, 'x', transfer.height, " x",
                             transfer.bytes_per_pixel, " bytes");
    }
    // No memory is copied here; the sink is what acts on the transfer.
    if (transfer_sink) {
        transfer_sink(transfer);
    }
}

// key is a command number, or 0xE00 | behaviour for a signal, which lies above 0xFF and so cannot
// collide with one. Each sight is counted; a line is printed for the first four of a key, and just
// with the trace on.
void GeState::trace_unhandled(uint32_t key, uint32_t argument) {
    auto [it, inserted] = ignored_commands().try_emplace(key);
    if (inserted) {
        it->second.first_argument = argument;
    }
    ++it->second.count;
    if (traces().fb_textures && it->second.count <= 4) {
        platform::print_line(std::cout, "[fbtex] unhandled GE command 0x", hex_lower(key), " data=0x",
                             hex_lower(argument));
    }
}

// Prints the totals of all GeState objects. The record is not cleared, so a later call includes
// the same counts again.
void GeState::report_ignored_commands() {
    const auto& record = ignored_commands();
    if (record.empty()) {
        return;
    }
    platform::print_line(std::cout, "GE commands ignored: ", record.size(), " distinct");
    for (const auto& [key, entry] : record) {
        platform::print_line(std::cout, "  0x", hex_lower(key), " x", entry.count, " first=0x",
                             hex_lower(entry.first_argument));
    }
}

// Remembers where the contents of a destination came from, for find_vram_copy.
void note_vram_copy(uint32_t destination, uint32_t source, uint32_t size) {
    destination &= ambrel::kGuestAddressMask;
    source &= ambrel::kGuestAddressMask;
    auto& copies = vram_copies();
    // A new copy to the same start replaces the old one, whatever their sizes. Removing it before
    // the capacity test keeps a replacement from evicting an unrelated entry.
    std::erase_if(copies, [&](const VramCopy& copy) { return copy.destination == destination; });
    if (copies.size() >= kMaxVramCopies) {
        copies.erase(copies.begin());
    }
    copies.push_back({destination, source, size});
}

// Where copies overlap, the newest wins. source and destination are the starts of the whole copy,
// so a caller that wants the matching source byte must add address - destination itself. When
// nothing matches, both are left untouched.
bool find_vram_copy(uint32_t address, uint32_t& source, uint32_t& destination) {
    address &= ambrel::kGuestAddressMask;
    const auto& copies = vram_copies();
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        // The end is exclusive and the sum is 64-bit so that it cannot wrap: a copy of 0x1000
        // bytes to 0x04100000 covers 0x04100FFF but not 0x04101000.
        if (address >= it->destination && uint64_t{address} < uint64_t{it->destination} + it->size) {
            source = it->source;
            destination = it->destination;
            return true;
        }
    }
    return false;
}

}  // namespace kelvane::gpu
