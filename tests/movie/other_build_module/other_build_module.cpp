// A codec module of another build: its entry point answers with an interface
// version the program does not speak, and nothing else.
#include "movie/codec_module.h"

extern "C" __attribute__((visibility("default"))) const kelvane::movie::codecs::Module* vesk_codec_module() {
    static const kelvane::movie::codecs::Module module{kelvane::movie::codecs::kInterfaceVersion + 1, nullptr,
                                                       nullptr};
    return &module;
}
