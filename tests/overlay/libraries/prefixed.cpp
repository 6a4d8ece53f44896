// A library whose usable pair of exports carries a game's prefix; its
// unprefixed info export alone describes another overlay and must not be used.
#include "core/generated_code.h"
#include "overlay/overlay.h"
#include "core/runtime.h"
#include "tests/overlay/test_images.h"

namespace {

constexpr overlay_test::ImageSpec kSpec = overlay_test::kPrefixed;

void entry(ambrel::CorpusRuntime&, ambrel::AllegrexContext& ctx) {
    ctx.gpr[2] = 0x50;
    ctx.pc = ctx.gpr[31];
}

const kelvane::OverlayInfo kUnprefixed{kelvane::kOverlayInfoVersion, overlay_test::kSlotA, 0x1000,
                                       0x200, 0, "unprefixed"};
const kelvane::OverlayInfo kInfo{kelvane::kOverlayInfoVersion, kSpec.slot, 0x2000, kSpec.body_size,
                                 overlay_test::image_hash(kSpec), kSpec.name};

}  // namespace

AMBREL_CORPUS_EXPORT const kelvane::OverlayInfo* kelvane_overlay_info() { return &kUnprefixed; }

AMBREL_CORPUS_EXPORT const kelvane::OverlayInfo* testgame_overlay_info() { return &kInfo; }

AMBREL_CORPUS_EXPORT void testgame_register_overlay(ambrel::Runtime& runtime) {
    ambrel::CorpusRuntime& corpus = runtime;
    corpus.host_api->register_function(corpus, kSpec.slot + overlay_test::kEntryOffset, entry,
                                       kSpec.name);
}
