// The font engine's glyph cache as the game's text drawing meets it: a miss
// measures the glyph, fits it into the cell and rasterises it; a hit copies
// the cached bitmap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "system/font_engine.h"

namespace {

namespace fonts = kelvane::fonts;

// DejaVu Sans alone, and settings from a data folder of the benchmark's own.
const bool configured = [] {
    const std::string data = (std::filesystem::temp_directory_path() / "vesk-font-bench-data").string();
    setenv("VESK_DATA_DIR", data.c_str(), 1);
    unsetenv("VESK_FONT");
    fonts::set_fallback_candidates_for_tests(
        std::vector<std::string>{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
    return true;
}();

void GlyphCacheMiss(benchmark::State& state) {
    if (!fonts::ready()) {
        state.SkipWithError("no font");
        return;
    }
    for (auto _ : state) {
        fonts::drop_glyph_caches_for_tests();
        benchmark::DoNotOptimize(fonts::render('g', 0.25f, 0.5f));
    }
}
BENCHMARK(GlyphCacheMiss);

void GlyphCacheHit(benchmark::State& state) {
    if (!fonts::ready()) {
        state.SkipWithError("no font");
        return;
    }
    fonts::render('g', 0.25f, 0.5f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fonts::render('g', 0.25f, 0.5f));
    }
}
BENCHMARK(GlyphCacheHit);

}  // namespace
