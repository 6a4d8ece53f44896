// sceLibFont: the game's font library answered from the host font engine.
// There is one library and one font, whose metrics describe a fixed 20 x 20
// pixel cell; glyphs are combined into the game's own buffers in the pixel
// format it asks for.
#include "system/lib_font.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "config/env.h"
#include "config/game_profile.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "platform/line_writer.h"
#include "system/font_engine.h"
#include "system/guest_access.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr uint32_t kT2 = 10, kRa = 31;

// The handles are plain tokens: the handlers below never look anything up by them, and at most
// print the one they are given.
constexpr uint32_t kLibraryHandle = 0xF0F000;
constexpr uint32_t kFontHandle = 0xF0F100;
// The library's "cannot open the font" error, for an open without any usable
// host font.
constexpr uint32_t kErrorFontOpenFailed = 0x80460005;

// Byte sizes of the guest records. A handler checks the whole record against its size once, so the
// field loads and stores that follow stay inside the checked range; a field added past the end
// needs a larger size here.
constexpr uint32_t kFontInfoSize = 92;
constexpr uint32_t kCharInfoSize = 60;
constexpr uint32_t kRequestSize = 24;
constexpr uint32_t kStyleSize = 164;
constexpr uint32_t kParamsSize = 20;
// As a clip width or height this exceeds every coordinate of a request's buffer, whose sides are
// 16-bit values, so such a clip cuts nothing off.
constexpr int32_t kUnclipped = 0x7FFFFFFF;

// What the glyph calls leave behind for the reload hook: the guest memory, which is borrowed and
// not owned, and the address of the game's glyph cache, where 0 means not recognised yet.
struct FontModule {
    GuestMemory* game_memory = nullptr;
    uint32_t game_glyph_cache = 0;
};

FontModule& module() {
    static FontModule state;
    return state;
}

// The environment is read on the first call only; a later change of the variable has no effect in
// the same run.
bool trace_on() {
    static const bool on = env("TRACE_FONT") != nullptr;
    return on;
}

// Formats into a fixed buffer, so a message longer than 511 characters is cut. The attribute lets
// the compiler check the arguments against the format. Callers evaluate their arguments even when
// tracing is off, so loads from guest memory among them need their range check first.
[[gnu::format(printf, 1, 2)]] void font_trace(const char* format, ...) {
    if (!trace_on()) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    platform::print_line(std::cerr, "[font] ", text);
}

void finish(AllegrexContext& context, uint32_t result) {
    kernel().finish(context, result);
}

// Also used with code 0 to report success. The write goes through store_out32, so an address of 0
// or one outside guest memory is skipped and the handler carries on.
void set_error(GuestMemory& memory, uint32_t address, uint32_t code, const char* function) {
    store_out32(memory, address, code, "[font] ", function);
}

// Reinterprets the bits of the guest word and converts nothing. The caller must have checked the
// range.
float load_float(const GuestMemory& memory, uint32_t address) {
    return std::bit_cast<float>(memory.load32(address));
}

void store_float(GuestMemory& memory, uint32_t address, float value) {
    memory.store32(address, std::bit_cast<uint32_t>(value));
}

// Scales to 64ths and drops the rest toward zero: 15.0 gives 960, -5.0 gives -320, and 10.51 gives
// 672 from 672.64.
int32_t fixed_26_6(float value) {
    return static_cast<int32_t>(value * 64.0f);
}

void new_lib(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const uint32_t params = context.gpr[kA0];
    // The parameters are read for the trace alone; the handle and the error code do not depend on
    // them.
    if (params != 0 && memory.contains(params, kParamsSize)) {
        font_trace("NewLib params=%08X userData=%08X numFonts=%u cache=%08X alloc=%08X free=%08X ra=%08X", params,
                   memory.load32(params), memory.load32(params + 4), memory.load32(params + 8),
                   memory.load32(params + 12), memory.load32(params + 16), context.gpr[kRa]);
    }
    set_error(memory, context.gpr[kA1], 0, "sceFontNewLib");
    finish(context, kLibraryHandle);
}

void done_lib(Runtime&, AllegrexContext& context) {
    font_trace("DoneLib lib=%08X", context.gpr[kA0]);
    finish(context, 0);
}

void get_num_font_list(Runtime& runtime, AllegrexContext& context) {
    font_trace("GetNumFontList lib=%08X", context.gpr[kA0]);
    set_error(runtime.memory, context.gpr[kA1], 0, "sceFontGetNumFontList");
    finish(context, 1);
}

void find_optimum_font(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const uint32_t style = context.gpr[kA1];
    // The wanted style only feeds the trace, since the answer is index 0 whatever is asked for.
    // The two names fill 64 bytes each, at 32 and at 96, which puts the attribute word at 160 and
    // the end of the record at 164.
    if (style != 0 && memory.contains(style, kStyleSize)) {
        const std::string name = read_cstring(memory, style + 32, 64);
        const std::string file = read_cstring(memory, style + 96, 64);
        font_trace(
            "FindOptimumFont style=%08X h=%g v=%g hres=%g vres=%g weight=%g family=%u style=%u sub=%u lang=%u "
            "region=%u country=%u name='%s' file='%s' attr=%08X ra=%08X",
            style, load_float(memory, style), load_float(memory, style + 4), load_float(memory, style + 8),
            load_float(memory, style + 12), load_float(memory, style + 16), memory.load16(style + 20),
            memory.load16(style + 22), memory.load16(style + 24), memory.load16(style + 26),
            memory.load16(style + 28), memory.load16(style + 30), name.c_str(), file.c_str(),
            memory.load32(style + 160), context.gpr[kRa]);
    }
    set_error(memory, context.gpr[kA2], 0, "sceFontFindOptimumFont");
    finish(context, 0);
}

void open_font(Runtime& runtime, AllegrexContext& context) {
    font_trace("Open lib=%08X index=%u mode=%u ra=%08X", context.gpr[kA0], context.gpr[kA1], context.gpr[kA2],
               context.gpr[kRa]);
    // Asked once and kept, so that the error code and the returned handle agree: either 0 with the
    // font handle, or the open error with handle 0.
    const bool usable = fonts::ready();
    set_error(runtime.memory, context.gpr[kA3], usable ? 0 : kErrorFontOpenFailed, "sceFontOpen");
    finish(context, usable ? kFontHandle : 0);
}

void close_font(Runtime&, AllegrexContext& context) {
    font_trace("Close font=%08X", context.gpr[kA0]);
    finish(context, 0);
}

void get_font_info(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const uint32_t info = context.gpr[kA1];
    // The record is filled only when all 92 bytes lie in guest memory and a host font is ready;
    // otherwise it is left as it was. The call answers 0 in both cases.
    if (info != 0 && memory.contains(info, kFontInfoSize) && fonts::ready()) {
        // The fixed cell: 20 x 20 pixels, ascender 15, descender -5.
        constexpr float kValues[10] = {20.0f, 20.0f, 15.0f, -5.0f, 0.0f, 15.0f, 10.0f, 15.0f, 20.0f, 20.0f};
        for (uint32_t i = 0; i < 10; ++i) {
            // Each value is stored twice, in 26.6 fixed point in the first 40 bytes and as a float
            // in the next 40. The ascender, i = 2, becomes 960 at info + 8 and 15.0 at info + 48.
            memory.store32(info + 4 * i, static_cast<uint32_t>(fixed_26_6(kValues[i])));
            store_float(memory, info + 40 + 4 * i, kValues[i]);
        }
        memory.store16(info + 80, 20);
        memory.store16(info + 82, 20);
        memory.store32(info + 84, 65536);
        memory.store32(info + 88, 0);
    }
    font_trace("GetFontInfo font=%08X info=%08X max=%dx%d ascender=%d ra=%08X", context.gpr[kA0], info, 20, 20, 15,
               context.gpr[kRa]);
    finish(context, 0);
}

void get_char_info(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const uint32_t code = context.gpr[kA1];
    const uint32_t info = context.gpr[kA2];
    if (info == 0) {
        finish(context, 0);
        return;
    }
    // Without a host font the default metrics stand in, so the record is still written and the
    // game does not read stale bytes.
    const fonts::GlyphMetrics m = fonts::ready() ? fonts::metrics(code) : fonts::GlyphMetrics{};
    if (memory.contains(info, kCharInfoSize)) {
        // Size and bearings come first in whole pixels and then again in 64ths. The constants
        // belong to the fixed cell that get_font_info reports: 960 is 15 * 64, -320 is -5 * 64 and
        // 1280 is 20 * 64. They must change together with the values there. The advance keeps its
        // fraction down to 1/64 pixel.
        const int32_t words[14] = {
            m.width, m.height, m.left, m.top,
            m.width * 64, m.height * 64, 960, -320,
            m.left * 64, m.top * 64, 0, m.top * 64,
            fixed_26_6(m.advance), 1280,
        };
        for (uint32_t i = 0; i < 14; ++i) {
            memory.store32(info + 4 * i, static_cast<uint32_t>(words[i]));
        }
        memory.store16(info + 56, 0);
        memory.store16(info + 58, 0);
    }
    font_trace("GetCharInfo code=%04X w=%d h=%d left=%d top=%d adv=%.2f%s ra=%08X", code, m.width, m.height, m.left,
               m.top, m.advance, m.found ? "" : " missing", context.gpr[kRa]);
    finish(context, 0);
}

// A rectangle in pixels of the target buffer. The defaults begin at the buffer's corner and set no
// limit, so the unclipped call can share the drawing code.
struct Clip {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = kUnclipped;
    int32_t height = kUnclipped;
};

// Combines one coverage value into the pixel by the buffer's format; the
// stronger coverage wins, so drawing twice changes nothing.
void combine(GuestMemory& memory, uint32_t format, uint32_t buffer, uint32_t bpl, uint32_t x, uint32_t y,
             uint8_t v) {
    // The address arithmetic wraps at 32 bits, and buffer and bpl come straight from the game.
    // That is why each format checks its own pixel's bytes before loading or storing them.
    const uint32_t row = buffer + y * bpl;
    switch (format) {
    case 0:
    case 1: {
        const uint32_t at = row + x / 2;
        if (!memory.contains(at, 1)) {
            return;
        }
        // Two pixels share a byte, and formats 0 and 1 differ in which half comes first. For x = 5
        // both use the byte at row + 2; format 0 takes the high half and format 1 the low half.
        const bool high = (x & 1) != (format == 0 ? 0u : 1u);
        const uint8_t byte = memory.load8(at);
        // Coverage is cut to its upper four bits, so 0xC7 counts as 0xC. The other half of the
        // byte belongs to the neighbouring pixel and has to be kept.
        const uint8_t level = v >> 4;
        if (high) {
            memory.store8(at, static_cast<uint8_t>((std::max<uint8_t>(byte >> 4, level) << 4) | (byte & 0x0F)));
        } else {
            memory.store8(at, static_cast<uint8_t>((byte & 0xF0) | std::max<uint8_t>(byte & 0x0F, level)));
        }
        return;
    }
    case 2: {
        const uint32_t at = row + x;
        if (memory.contains(at, 1)) {
            memory.store8(at, std::max(memory.load8(at), v));
        }
        return;
    }
    case 3: {
        const uint32_t at = row + 3 * x;
        if (memory.contains(at, 3)) {
            // The three bytes are written with one value, so the first is enough to tell the
            // coverage already there.
            const uint8_t level = std::max(memory.load8(at), v);
            memory.store8(at, level);
            memory.store8(at + 1, level);
            memory.store8(at + 2, level);
        }
        return;
    }
    // Any other format number is handled as 32-bit pixels: coverage goes into the top byte and the
    // colour becomes white. Coverage 0x80 on an empty pixel gives 0x80FFFFFF.
    default: {
        const uint32_t at = row + 4 * x;
        if (memory.contains(at, 4)) {
            const uint8_t alpha = std::max(static_cast<uint8_t>(memory.load32(at) >> 24), v);
            memory.store32(at, (uint32_t{alpha} << 24) | 0xFFFFFF);
        }
        return;
    }
    }
}

// Reads the request, renders the glyph at its fractional position and combines each covered pixel
// that lies inside both the buffer and the clip. Coordinates are held in 64 bits because position
// and clip are arbitrary 32-bit values from the game, whose sums and differences could overflow an
// int32_t.
void draw_glyph_image(GuestMemory& memory, uint32_t request, uint32_t code, const Clip& clip) {
    if (!memory.contains(request, kRequestSize)) {
        return;
    }
    const uint32_t format = memory.load32(request);
    const int32_t x64 = static_cast<int32_t>(memory.load32(request + 4));
    const int32_t y64 = static_cast<int32_t>(memory.load32(request + 8));
    const int64_t width = memory.load16(request + 12);
    const int64_t height = memory.load16(request + 14);
    const uint32_t bpl = memory.load16(request + 16);
    const uint32_t buffer = memory.load32(request + 20);
    const int64_t px = x64 >> 6;  // toward minus infinity
    const int64_t py = y64 >> 6;
    // As the whole part rounds down, the fraction stays from 0 up to but not including 1, also
    // left of the buffer. For x64 = -10, px is -1 and 54 of 64 remain, so fx is 0.84375.
    const float fx = static_cast<float>(x64 - 64 * px) / 64.0f;
    const float fy = static_cast<float>(y64 - 64 * py) / 64.0f;
    const fonts::GlyphBitmap bitmap = fonts::render(code, fx, fy);
    if (bitmap.pixels.empty() || bitmap.height <= 0) {
        return;
    }
    for (int32_t i = 0; i < bitmap.height; ++i) {
        const int64_t y = py + bitmap.offset_y + i;
        // The clip's end is tested as a distance from its start. A clip height of 0 or less
        // rejects every row, since the distance is never negative at that point.
        if (y < 0 || y >= height || y < clip.y || y - clip.y >= clip.height) {
            continue;
        }
        for (int32_t j = 0; j < bitmap.width; ++j) {
            const uint8_t v = bitmap.pixels[static_cast<size_t>(i) * bitmap.width + j];
            const int64_t x = px + bitmap.offset_x + j;
            // Pixels without coverage must be skipped and not merely combined as 0: the 32-bit
            // format would still turn their colour white. The range tests also make the casts to
            // unsigned below lossless.
            if (v == 0 || x < 0 || x >= width || x < clip.x || x - clip.x >= clip.width) {
                continue;
            }
            combine(memory, format, buffer, bpl, static_cast<uint32_t>(x), static_cast<uint32_t>(y), v);
        }
    }
}

void trace_glyph_request(const GuestMemory& memory, uint32_t code, uint32_t request, uint32_t ra) {
    // Testing the switch first spares the range check and the loads on each glyph when tracing is
    // off.
    if (!trace_on() || !memory.contains(request, kRequestSize)) {
        return;
    }
    font_trace("GetCharGlyphImage code=%04X fmt=%u x64=%d y64=%d buf=%ux%u bpl=%u at=%08X ra=%08X", code,
               memory.load32(request), static_cast<int32_t>(memory.load32(request + 4)),
               static_cast<int32_t>(memory.load32(request + 8)), memory.load16(request + 12),
               memory.load16(request + 14), memory.load16(request + 16), memory.load32(request + 20), ra);
}

// The game's own glyph cache, told by the profile: found at the profile's
// call site when its cell and size fields hold the expected values.
void recognise_glyph_cache(const GuestMemory& memory, const AllegrexContext& context) {
    const FontPatch* patch = game().glyph_cache;
    FontModule& state = module();
    // Once found, the cache address is kept until register_font resets it. Before that, only a
    // call returning to the profile's address is examined, because the register holds the cache
    // pointer at that place alone.
    if (patch == nullptr || state.game_glyph_cache != 0 || context.gpr[kRa] != patch->return_address) {
        return;
    }
    // The mask keeps the register number from the profile within the 32 general registers.
    const uint32_t c = context.gpr[patch->cache_register & 31];
    // Reaches from the cache's start to the end of its slot table, at 2 bytes a slot;
    // on_fonts_reloaded later writes to those slots.
    const uint64_t span = uint64_t{patch->slots_offset} + 2 * uint64_t{patch->slot_count};
    // The inner division drops its remainder. With a margin of 2 and 11 rows, 256 / 22 gives 11,
    // and 11 * 11 * 12 makes 1452.
    const uint64_t expected = uint64_t{256 / (uint64_t{patch->cell_margin} + 20)} * patch->rows * 12;
    if (span > UINT32_MAX || !memory.contains(c, span) || !memory.contains(c + patch->cell_width_offset, 1) ||
        !memory.contains(c + patch->cell_height_offset, 1) || !memory.contains(c + patch->size_check_offset, 2)) {
        return;
    }
    // These matches are what allows the reload hook to write through the address later. The 20s
    // are the cell size given out by get_font_info, so a change there has to be made here too.
    if (memory.load8(c + patch->cell_width_offset) != 20 || memory.load8(c + patch->cell_height_offset) != 20 ||
        memory.load16(c + patch->size_check_offset) != expected) {
        return;
    }
    state.game_glyph_cache = c;
    font_trace("game glyph cache at %08X", c);
}

void get_char_glyph_image(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const uint32_t code = context.gpr[kA1];
    const uint32_t request = context.gpr[kA2];
    if (request != 0) {
        trace_glyph_request(memory, code, request, context.gpr[kRa]);
    }
    // Remembered before the request and the font are looked at, so a reload can reach the cache
    // even if this call draws nothing.
    module().game_memory = &memory;
    recognise_glyph_cache(memory, context);
    if (request != 0 && fonts::ready()) {
        draw_glyph_image(memory, request, code, Clip{});
    }
    finish(context, 0);
}

void get_char_glyph_image_clip(Runtime& runtime, AllegrexContext& context) {
    const uint32_t code = context.gpr[kA1];
    const uint32_t request = context.gpr[kA2];
    // The clip arrives in a3 and t0 to t2 and is read as signed, so its corner may lie left of or
    // above the buffer.
    const Clip clip{static_cast<int32_t>(context.gpr[kA3]), static_cast<int32_t>(context.gpr[kT0]),
                    static_cast<int32_t>(context.gpr[kT1]), static_cast<int32_t>(context.gpr[kT2])};
    font_trace("GetCharGlyphImage_Clip code=%04X clip=%d,%d %dx%d ra=%08X", code, clip.x, clip.y, clip.width,
               clip.height, context.gpr[kRa]);
    if (request != 0 && fonts::ready()) {
        draw_glyph_image(runtime.memory, request, code, clip);
    }
    finish(context, 0);
}

}  // namespace

// Works from what earlier glyph calls recorded. Without a profile entry for the cache there is
// nothing to invalidate, and without a recognised cache there is no address to write to; both
// cases print a message and leave guest memory alone.
void on_fonts_reloaded() {
    const FontPatch* patch = game().glyph_cache;
    FontModule& state = module();
    if (patch == nullptr) {
        platform::write_line(std::cout, "[font] the new font applies to text the game draws from now on");
        return;
    }
    if (state.game_memory == nullptr || state.game_glyph_cache == 0) {
        platform::write_line(std::cout, "[font] the game has not drawn any text yet; nothing to redraw");
        return;
    }
    for (uint32_t i = 0; i < patch->slot_count; ++i) {
        // Slot 3, for instance, lies 6 bytes into the table. Each slot is checked again before
        // 0xFFFF replaces its entry.
        const uint32_t slot = state.game_glyph_cache + patch->slots_offset + 2 * i;
        if (state.game_memory->contains(slot, 2)) {
            state.game_memory->store16(slot, 0xFFFF);
        }
    }
    platform::write_line(std::cout, "[font] the game redraws its text with the new font");
}

void reset_font_library_for_tests() {
    module() = FontModule{};
}

void register_font(HleRegistrar& registrar) {
    // A fresh system starts without a game memory or glyph cache of an
    // earlier one, which the reload hook would otherwise write into.
    module() = FontModule{};
    // The answer is not needed here; the handlers ask again whenever they depend on a font.
    fonts::ready();
    fonts::set_reload_hook(on_fonts_reloaded);
    registrar.add("sceLibFont", "sceFontNewLib", new_lib);
    registrar.add("sceLibFont", "sceFontDoneLib", done_lib);
    registrar.add("sceLibFont", "sceFontGetNumFontList", get_num_font_list);
    registrar.add("sceLibFont", "sceFontFindOptimumFont", find_optimum_font);
    registrar.add("sceLibFont", "sceFontOpen", open_font);
    registrar.add("sceLibFont", "sceFontClose", close_font);
    registrar.add("sceLibFont", "sceFontGetFontInfo", get_font_info);
    registrar.add("sceLibFont", "sceFontGetCharInfo", get_char_info);
    registrar.add("sceLibFont", "sceFontGetCharGlyphImage", get_char_glyph_image);
    registrar.add("sceLibFont", "sceFontGetCharGlyphImage_Clip", get_char_glyph_image_clip);
}

}  // namespace kelvane
