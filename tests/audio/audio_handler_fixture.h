// The sceAudio and sceSasCore handlers on the kernel's fixture: a runtime
// with the kernel installed, the handlers bound by their registrations and
// called directly from a prepared context.
#pragma once

#include <string>
#include <vector>

#include "audio/sas_handlers.h"
#include "audio/sce_audio.h"
#include "tests/kernel/handler_test_support.h"

namespace audio_test {

namespace audio = kelvane::audio;

class AudioHandlerTest : public kernel_test::HandlerTest {
protected:
    void SetUp() override {
        kernel_test::HandlerTest::SetUp();
        audio::audio_channels() = audio::AudioChannels{};
    }

    void register_groups(kelvane::HleRegistrar& groups) override {
        audio::register_sce_audio(groups);
        audio::register_sas_core(groups);
    }

    uint32_t audio_call(const std::string& function, std::vector<uint32_t> args, int ret = 1) {
        return call_in("sceAudio", kernel_test::nid_of("sceAudio", function), function, std::move(args), ret);
    }

    uint32_t sas_call(const std::string& function, std::vector<uint32_t> args, int ret = 1) {
        return call_in("sceSasCore", kernel_test::nid_of("sceSasCore", function), function, std::move(args), ret);
    }

    audio::AudioChannel& channel(uint32_t index) { return audio::audio_channels().channels[index]; }
};

}  // namespace audio_test
