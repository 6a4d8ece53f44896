// A library with the info export but no register export.
#include "core/generated_code.h"
#include "overlay/overlay.h"
#include "tests/overlay/test_images.h"

namespace {

const kelvane::OverlayInfo kInfo{kelvane::kOverlayInfoVersion, overlay_test::kSlotA, 0x1000,
                                 overlay_test::kBodySize, overlay_test::image_hash(overlay_test::kAlpha),
                                 "half"};

}  // namespace

AMBREL_CORPUS_EXPORT const kelvane::OverlayInfo* kelvane_overlay_info() { return &kInfo; }
