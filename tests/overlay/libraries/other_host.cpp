// A library whose info export answers with a record this program cannot
// read: OVERLAY_VERSION gives its version, OVERLAY_NULL_INFO no record at
// all, OVERLAY_NULL_NAME a record without a name.
#include "core/generated_code.h"
#include "overlay/overlay.h"
#include "core/runtime.h"

namespace {

#ifdef OVERLAY_NULL_NAME
const char* const kName = nullptr;
#else
const char* const kName = "other";
#endif

const kelvane::OverlayInfo kInfo{OVERLAY_VERSION, 0x08900000, 0x1000, 0x200, 0, kName};

}  // namespace

AMBREL_CORPUS_EXPORT const kelvane::OverlayInfo* kelvane_overlay_info() {
#ifdef OVERLAY_NULL_INFO
    return nullptr;
#else
    return &kInfo;
#endif
}

AMBREL_CORPUS_EXPORT void kelvane_register_overlay(ambrel::Runtime&) {}
