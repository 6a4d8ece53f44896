#include "kernel/log.h"

#include <cstdio>
#include <set>

namespace kelvane {

void log_once(const std::string& key, const std::string& text) {
    static std::set<std::string> seen;
    if (!seen.insert(key).second) {
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace kelvane
