// Twenty-three rarely used Allegrex forms run by one shared routine instead
// of being expanded inline: translated code reaches it through the corpus
// host interface, the interpreter through the Extra kind of the decoder.
#pragma once

#include <cstdint>
#include <string_view>

namespace ambrel {

class Runtime;
struct AllegrexContext;

inline constexpr uint32_t kExtraInstructionForms = 23;

// The form number, 1 to 23, or 0 when the word is none of the forms.
uint8_t extra_instruction_index(uint32_t word);

// The form's mnemonic, or an empty view when the word is none of the forms.
std::string_view extra_instruction_name(uint32_t word);

// Runs the form encoded in word; pc appears only in the first-use notice.
// Throws Error for a word that is none of the forms, before any effect.
void execute_extra_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t pc,
                               uint32_t word);

}  // namespace ambrel
