/*
 * Turns a record's kind byte into a printable name by table lookup.
 */
#include "diagnostics/gerec_format.h"

namespace vesk::gerec {

const char* kind_name(Kind kind) {
    static constexpr const char* names[] = {"Begin",          "Memory",   "Words",    "DisplayList",
                                            "Draw",           "Transfer", "ReadBack", "WriteBackFrame",
                                            "WriteBackDepth", "Upload",   "FrameEnd", "End"};
    const auto value = static_cast<uint8_t>(kind);
    // Kinds start at 1, so Draw, 5, reads names[4]; 0 and 13 give "?".
    return value >= 1 && value <= 12 ? names[value - 1] : "?";
}

}  // namespace vesk::gerec
