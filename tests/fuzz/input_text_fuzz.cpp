// Texts from outside that drive the input: input-script steps (the
// environment and a live file another program writes) and key-binding texts
// (settings.ini). Parsing never fails hard, and a binding text that parses
// reads back the same from its own formatted text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/bindings.h"
#include "host/input_script.h"

// The script's loading reads the environment, which this target leaves out;
// the game profile behind the real lookup is not needed for parsing.
namespace kelvane {
const char* env(const char*) {
    return nullptr;
}
}  // namespace kelvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    kelvane::host::script::Step step;
    if (kelvane::host::script::parse_step(text, UINT64_MAX - 3, step)) {
        kelvane::host::script::name_and_frames(step.args, 4);
    }

    kelvane::input::BindingPair pair{0, 0};
    if (kelvane::input::parse(text, pair)) {
        kelvane::input::BindingPair back{1, 1};
        if (!kelvane::input::parse(kelvane::input::format(pair), back) || back != pair) {
            std::abort();
        }
    }
    if (size >= 2) {
        const auto code = static_cast<kelvane::input::Code>(data[0] | data[1] << 8);
        const std::string name = kelvane::input::name(code);
        if (!name.empty() && kelvane::input::from_name(name) != code) {
            std::abort();
        }
    }
    return 0;
}
