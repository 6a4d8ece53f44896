/*
 * Keeps one process-wide record of the current guest thread, plus a counter that moves when the
 * uid changes. A caller captures both as a token before work that may switch threads and compares
 * it afterwards: a switch away and back restores the uid but not the counter, so the token no
 * longer matches.
 */
#include "core/error.h"

#include <algorithm>
#include <cstring>

namespace ambrel {

namespace {

struct ThreadIdentity {
    int32_t uid = -1;
    char name[64] = {};
};

ThreadIdentity g_identity;

}  // namespace

uint64_t g_runtime_thread_switch_generation_fast = 0;

namespace detail {
uint32_t g_runtime_dispatch_pc = 0;
}  // namespace detail

std::string hex32(uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(10, '0');
    text[1] = 'x';
    for (int i = 0; i < 8; ++i) {
        // Fills from the right: i = 0 puts the lowest nibble at index 9, i = 7 the highest at
        // index 2.
        text[9 - i] = digits[(value >> (4 * i)) & 0xF];
    }
    return text;
}

void set_runtime_thread_identity(int32_t uid, const std::string& name) {
    if (uid != g_identity.uid) {
        ++g_runtime_thread_switch_generation_fast;
    }
    g_identity.uid = uid;
    std::memset(g_identity.name, 0, sizeof(g_identity.name));
    // At most 63 bytes are copied, so the zero fill leaves a terminator.
    const size_t length = std::min<size_t>(name.size(), sizeof(g_identity.name) - 1);
    std::memcpy(g_identity.name, name.data(), length);
}

int32_t runtime_thread_uid() { return g_identity.uid; }

const char* runtime_thread_name() { return g_identity.name; }

RuntimeExecutionContextToken capture_runtime_execution_context() {
    return {g_identity.uid, g_runtime_thread_switch_generation_fast};
}

bool runtime_execution_context_matches(RuntimeExecutionContextToken token) {
    return token.thread_uid == g_identity.uid &&
           token.switch_generation == g_runtime_thread_switch_generation_fast;
}

uint64_t runtime_thread_switch_generation() { return g_runtime_thread_switch_generation_fast; }

bool runtime_thread_switch_generation_matches(uint64_t generation) {
    return generation == g_runtime_thread_switch_generation_fast;
}

}  // namespace ambrel
