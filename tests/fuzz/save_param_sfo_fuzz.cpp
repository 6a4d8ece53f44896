// Reads damaged PARAM.SFO files with the save store's reader: a save's own
// file with the input laid over it from its start. The reader must not read
// outside the file, every entry it accepts must fit its maximum, and a model
// it accepts must come back whole from the writer, with each value where
// data_offset says it lies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "savedata/param_sfo.h"
#include "tests/fuzz/laid_over.h"
#include "tests/savedata/save_param_sfo.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kelvane::savedata::ParamSfo;

// What the writer would allocate is bounded only by the maxima a file
// claims; beyond this the round trip is not tried.
constexpr uint64_t kLargestRewrite = 1 << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "save_param_sfo_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x20000) {
        return 0;
    }
    static const Bytes sound = savedata_test::save_param_sfo_model().serialize();
    const Bytes bytes = vesk_fuzz::laid_over(sound, data, size);
    // The file alone in an allocation of its own, so the sanitizer sees any
    // read past its end.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const std::optional<ParamSfo> parsed = ParamSfo::parse(std::span<const uint8_t>(exact.get(), bytes.size()));
    if (size == 0 && (!parsed.has_value() || parsed->serialize() != sound)) {
        fail("the sound file does not read back as written");
    }
    if (!parsed.has_value()) {
        return 0;
    }
    uint64_t rewrite = 20;
    for (const auto& [key, entry] : parsed->entries()) {
        if (entry.value.size() > entry.max_length) {
            fail("a value is longer than its maximum");
        }
        rewrite += 16 + key.size() + 1 + entry.max_length + 3;
    }
    if (rewrite > kLargestRewrite) {
        return 0;
    }
    const Bytes written = parsed->serialize();
    const std::optional<ParamSfo> again = ParamSfo::parse(written);
    if (!again.has_value() || *again != *parsed) {
        fail("the rewritten file reads back as another model");
    }
    for (const auto& [key, entry] : parsed->entries()) {
        const std::optional<size_t> offset = parsed->data_offset(key);
        if (!offset.has_value() || *offset + entry.value.size() > written.size() ||
            !std::equal(entry.value.begin(), entry.value.end(), written.begin() + static_cast<ptrdiff_t>(*offset))) {
            fail("a value is not where data_offset says");
        }
    }
    return 0;
}
