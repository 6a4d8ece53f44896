#include "host/sdl_adapter.h"

#include <SDL.h>

namespace kelvane::host::sdl {

std::optional<std::string> pref_path(const char* organization, const char* application, std::string& error) {
    char* path = SDL_GetPrefPath(organization, application);
    if (path == nullptr) {
        const char* reason = SDL_GetError();
        error = reason != nullptr && reason[0] != '\0' ? reason : "no reason given";
        return std::nullopt;
    }
    std::string result(path);
    SDL_free(path);
    return result;
}

}  // namespace kelvane::host::sdl
