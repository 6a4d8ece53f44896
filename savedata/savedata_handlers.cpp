// sceUtilitySavedata: the four functions of the savedata utility. The
// direct modes do their file work inside InitStart; the status functions
// beside the list flow (save_list_flow.cpp) walk the dialog through its states.
#include <iostream>
#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "savedata/protection.h"
#include "savedata/save_list_flow.h"
#include "savedata/savedata_requests.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;
using namespace savedata;

constexpr const char* kTag = "[savedata] ";

std::string file_record_size(const GuestMemory& memory, uint32_t request, uint32_t record) {
    return std::to_string(request_word(memory, request, record + 8));
}

std::string request_line(const GuestMemory& memory, uint32_t request, uint32_t mode) {
    std::string line = std::string(kTag) + mode_name(mode) + " (" + std::to_string(mode) + ")";
    line += " game=\"" + request_text(memory, request, field::game_name, kGameNameBytes) + "\"";
    line += " save=\"" + request_text(memory, request, field::save_name, kSaveNameBytes) + "\"";
    line += " file=\"" + request_text(memory, request, field::file_name, kFileNameBytes) + "\"";
    if (!trace_savedata()) {
        return line;
    }
    const auto word = [&](uint32_t offset) { return request_word(memory, request, offset); };
    line += " size=" + ambrel::hex32(word(field::size)) + " buf=" + ambrel::hex32(word(field::buf)) +
            " bufSize=" + ambrel::hex32(word(field::buf_size)) + " dataSize=" + ambrel::hex32(word(field::data_size));
    line += " buttonSwap=" + std::to_string(word(field::button_swap)) +
            " overwrite=" + std::to_string(word(field::overwrite)) + " focus=" + std::to_string(word(field::focus));
    line += " icon0=" + file_record_size(memory, request, field::icon0) +
            " icon1=" + file_record_size(memory, request, field::icon1) +
            " pic1=" + file_record_size(memory, request, field::pic1) +
            " snd0=" + file_record_size(memory, request, field::snd0);
    const uint32_t new_data = word(field::new_data);
    if (new_data != 0 && memory.contains(new_data, 16)) {
        line += " newData=" + std::to_string(memory.load32(new_data + 8));
    }
    if (word(field::size) >= kSizeWithKey) {
        Key16 key{};
        memory.copy_out(request + field::key, key);
        // Only whether there is a key: its bytes never reach the log.
        line += std::string(" key=") + (is_zero(key) ? "none" : "given");
        line += " secureVersion=" + std::to_string(word(field::secure_version));
    }
    const std::vector<std::string> names = read_save_name_list(memory, word(field::save_name_list));
    if (!names.empty()) {
        line += " list=[";
        for (size_t i = 0; i < names.size(); ++i) {
            line += (i == 0 ? "\"" : ",\"") + names[i] + "\"";
        }
        line += "]";
    }
    return line;
}

std::optional<uint32_t> dispatch(GuestMemory& memory, uint32_t request, uint32_t mode) {
    if (mode >= 4 && mode <= 6) {
        return run_list_flow(memory, request, mode);
    }
    const std::string name = read_save_name(memory, request + field::save_name);
    switch (mode) {
        case 0:
        case 2:
            return load_into_request(memory, request, name);
        case 1:
        case 3:
            return save_from_request(memory, request, name);
        case 7:
            if (name.empty()) {
                return run_list_flow(memory, request, mode);
            }
            return delete_save_folder(memory, request, name);
        case 9:
        case 10:
            return delete_save_folder(memory, request, name);
        case 8:
        case 22:
            return answer_sizes(memory, request);
        case 11:
            return answer_list(memory, request);
        default:
            return answer_not_implemented(memory, request, mode);
    }
}

void run_savedata_request(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    RequestState& state = request_state();
    const uint32_t request = ctx.gpr[kA0];
    if (state.status != 0) {
        log_line(std::string(kTag) + "InitStart while a dialog is active (status " + std::to_string(state.status) +
                 ")");
    }
    cancel_open_list();
    if (!memory.contains(request, field::record_bytes)) {
        // No field of the record can be trusted, the result word included.
        log_line(std::string(kTag) + "the request record " + ambrel::hex32(request) +
                 " lies outside guest memory; nothing is done");
    } else {
        const uint32_t mode = request_word(memory, request, field::mode);
        log_line(request_line(memory, request, mode));
        if (const std::optional<uint32_t> result = dispatch(memory, request, mode)) {
            memory.store32(request + field::result, *result);
            if (*result != 0 || trace_savedata()) {
                log_line(std::string(kTag) + "result " + ambrel::hex32(*result));
            }
        }
    }
    state.status = 1;
    kernel().finish(ctx, 0);
}

}  // namespace

void register_savedata(HleRegistrar& registrar, const std::filesystem::path& memory_stick) {
    RequestState& state = request_state();
    state.memory_stick = memory_stick;
    savedata::set_memory_stick(memory_stick);
    constexpr const char* kModule = "sceUtility";
    registrar.add(kModule, "sceUtilitySavedataInitStart", run_savedata_request);
    registrar.add(kModule, "sceUtilitySavedataUpdate", sceUtilitySavedataUpdate);
    registrar.add(kModule, "sceUtilitySavedataGetStatus", sceUtilitySavedataGetStatus);
    registrar.add(kModule, "sceUtilitySavedataShutdownStart", sceUtilitySavedataShutdownStart);
}

}  // namespace kelvane
