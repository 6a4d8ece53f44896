// An overlay library for one of the test images. Built several times with
// OVERLAY_SPEC (the image), OVERLAY_NAME (the name it reports) and
// OVERLAY_MARKER (what its functions leave in v0, so a test can tell which
// library's code runs) and OVERLAY_CODE_SIZE.
#include "core/generated_code.h"
#include "overlay/overlay.h"
#include "core/runtime.h"
#include "tests/overlay/test_images.h"

namespace {

constexpr overlay_test::ImageSpec kSpec = overlay_test::OVERLAY_SPEC;

// Returns to the caller with the marker in v0.
void entry(ambrel::CorpusRuntime&, ambrel::AllegrexContext& ctx) {
    ctx.gpr[2] = OVERLAY_MARKER;
    ctx.pc = ctx.gpr[31];
}

const kelvane::OverlayInfo kInfo{kelvane::kOverlayInfoVersion, kSpec.slot, OVERLAY_CODE_SIZE,
                                 kSpec.body_size, overlay_test::image_hash(kSpec), OVERLAY_NAME};

}  // namespace

AMBREL_CORPUS_EXPORT const kelvane::OverlayInfo* kelvane_overlay_info() { return &kInfo; }

AMBREL_CORPUS_EXPORT void kelvane_register_overlay(ambrel::Runtime& runtime) {
    ambrel::CorpusRuntime& corpus = runtime;
    corpus.host_api->register_function(corpus, kSpec.slot + overlay_test::kEntryOffset, entry,
                                       OVERLAY_NAME);
    corpus.host_api->register_function(corpus, kSpec.slot + overlay_test::kLateOffset, entry,
                                       OVERLAY_NAME);
}
