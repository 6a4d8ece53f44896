// Reads damaged PARAM.SFO files with the installer's reader: a small sound
// one with the input laid over it from its start. Whatever the file, the
// reader must not read outside it, and the text it hands back (keys and
// values) must fit in the file: a real file's keys and values do not share
// bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/install/image_checks.h"
#include "tests/fuzz/laid_over.h"
#include "tests/io/param_sfo_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Three text entries and a number.
Bytes sound_file() {
    return kelvane::test::make_param_sfo({{"CATEGORY", "UG"},
                                          {"DISC_ID", "QRZX31740"},
                                          {"PARENTAL_LEVEL", std::string("\x05\0\0", 3), 0x0404},
                                          {"TITLE", "Vellor Vesk"}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x20000) {
        return 0;
    }
    static const Bytes sound = sound_file();
    const Bytes bytes = vesk_fuzz::laid_over(sound, data, size);
    // Exactly the file's bytes in an allocation of their own, so that the
    // sanitizer sees any read past its end.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const std::map<std::string, std::string> values =
        kelvane::install::read_param_sfo(std::span<const uint8_t>(exact.get(), bytes.size()));
    uint64_t text = 0;
    for (const auto& [key, value] : values) {
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            std::fprintf(stderr, "param_sfo_fuzz: a key or value holds a NUL\n");
            std::abort();
        }
        text += key.size() + value.size();
    }
    if (size == 0 && (values.size() != 3 || values.at("DISC_ID") != "QRZX31740" || values.at("TITLE") != "Vellor Vesk")) {
        std::fprintf(stderr, "param_sfo_fuzz: the sound file reads wrongly\n");
        std::abort();
    }
    if (text > bytes.size()) {
        std::fprintf(stderr, "param_sfo_fuzz: %llu bytes of text from a file of %zu\n",
                     static_cast<unsigned long long>(text), bytes.size());
        std::abort();
    }
    return 0;
}
