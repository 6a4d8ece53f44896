// Diagnostics for tests of the renderer: with a sink installed, the next
// instance is made with the Khronos validation layer and a debug messenger
// that hands every warning and error to the sink.
#pragma once

#include <functional>
#include <string>

namespace kelvane::gpu {

using ValidationSink = std::function<void(const std::string& message)>;

// An empty sink turns validation off again.
void set_validation_sink(ValidationSink sink);

}  // namespace kelvane::gpu
