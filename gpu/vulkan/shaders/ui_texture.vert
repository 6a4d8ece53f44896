#version 450 core
// The interface's vertex layout (position, texture coordinate, colour) and
// its projection of display coordinates, for the interface's own textures.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;

layout(push_constant) uniform Projection {
    vec2 scale;
    vec2 translate;
} projection;

layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;

void main() {
    out_colour = colour;
    out_uv = uv;
    gl_Position = vec4(position * projection.scale + projection.translate, 0.0, 1.0);
}
