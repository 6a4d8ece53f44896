// The blocks both vertex programs share with the renderer's C++ records
// (gpu/vulkan/shader_interface.h); the offsets are fixed there.
layout(push_constant, std430) uniform Push {
    mat4 transform;
    vec4 viewport;
    vec4 texture_params;
    vec4 uv_transform;
    vec4 view_z;
} push;
