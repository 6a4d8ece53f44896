#include "gpu/ge/backend.h"

#include <utility>

#include "config/env.h"

namespace kelvane::gpu {

extern const BackendRegistration null_backend_registration;

namespace {

// A static library leaves out object files that nothing refers to; this
// reference keeps the null backend's registration in every program that
// makes backends by name.
[[gnu::used]] const void* const kept_registrations[] = {&null_backend_registration};

}  // namespace

void register_backend(std::string name, BackendFactory factory, std::string description) {
    Registry<GeBackend>::get().add(std::move(name), std::move(factory), std::move(description));
}

BackendRegistration::BackendRegistration(const char* name, const char* description, BackendFactory factory) {
    register_backend(name != nullptr ? name : "", std::move(factory),
                     description != nullptr ? description : "");
}

std::unique_ptr<GeBackend> make_backend(std::string_view name) {
    return Registry<GeBackend>::get().make(name);
}

std::vector<std::string> backend_names() {
    return Registry<GeBackend>::get().names();
}

std::string backend_description(std::string_view name) {
    return Registry<GeBackend>::get().description(name);
}

std::string selected_backend() {
    const char* value = env("GE_BACKEND");
    return value != nullptr && value[0] != '\0' ? std::string(value) : std::string("vulkan");
}

}  // namespace kelvane::gpu
