#version 450
#extension GL_GOOGLE_include_directive : require
// The fragment program of every draw: texturing with the GE's level rules,
// texture functions, fog, the colour and alpha tests, blending in the shader
// (reading the pixel it covers) for 16-bit targets and for blends that one
// blend constant cannot express, quantisation with the dither matrix and the
// stencil value kept in alpha.

#include "interface.glsl"

layout(constant_id = 0) const bool kAlphaTest = true;
layout(constant_id = 1) const bool kColorTest = false;
layout(constant_id = 2) const uint kColorFunction = 1u;
layout(constant_id = 3) const uint kColorReference = 0u;
layout(constant_id = 4) const uint kColorMask = 0xFFFFFFu;
layout(constant_id = 5) const uint kSixteen = 0u;
layout(constant_id = 6) const bool kDither = false;
layout(constant_id = 7) const uint kDitherRows01 = 0u;
layout(constant_id = 8) const uint kDitherRows23 = 0u;
layout(constant_id = 9) const bool kShaderBlend = false;
layout(constant_id = 10) const uint kSourceFactor = 0u;
layout(constant_id = 11) const uint kDestinationFactor = 0u;
layout(constant_id = 12) const uint kEquation = 0u;
layout(constant_id = 13) const uint kFixSource = 0u;
layout(constant_id = 14) const uint kFixDestination = 0u;
layout(constant_id = 15) const float kPixelScaleX = 1.0;
layout(constant_id = 16) const float kPixelScaleY = 1.0;
layout(constant_id = 17) const bool kTexturing = true;

layout(set = 0, binding = 0) uniform sampler2D guest_texture;

layout(set = 1, binding = 0, std140) uniform Environment {
    vec4 ambient;
    vec4 fog;
    vec4 fog_color;
} lighting;

layout(input_attachment_index = 0, set = 2, binding = 0) uniform subpassInput target_color;

layout(location = 0) in vec2 frag_texcoord;
layout(location = 1) in vec4 frag_color;
layout(location = 2) in vec3 frag_specular;
layout(location = 3) in float frag_fog;
layout(location = 4) flat in vec4 frag_uv_rect;
layout(location = 5) in float frag_q;
// Zero, from the vertex program, which cannot be folded: the values the
// branches test pass through `per_draw`, for the reason the vertex program
// gives.
layout(location = 6) flat in float frag_per_draw_zero;

layout(location = 0, index = 0) out vec4 out_color;
#ifndef SINGLE_OUTPUT
// Read by dual-source blending; the single-output program has no such output.
layout(location = 0, index = 1) out vec4 out_source_alpha;
#endif

float per_draw(float value) { return value + frag_per_draw_zero; }

float ge_log16(float x) { return float(int((floatBitsToUint(x) >> 19) & 4095u) - 2032); }

float mip_lod(uint f, vec2 uv, vec2 size0, float levels) {
    uint rule = (f >> 5) & 3u;
    float d = float(int((f >> 8) & 4095u) - 2048);
    float w = 1.0 / gl_FragCoord.w;
    if (rule == 1u) {
        vec2 st = uv * w;
        vec2 dx = abs(dFdx(st)) * size0;
        vec2 dy = abs(dFdy(st)) * size0;
        d += ge_log16(max(max(dx.x, dx.y), max(dy.x, dy.y)));
    }
    if (rule == 1u || rule == 3u) {
        d -= ge_log16(w * frag_q);
    }
    d = clamp(d, 0.0, 16.0 * (levels - 1.0));
    if ((f & 128u) == 0u) {
        d = floor((d + 8.0) / 16.0) * 16.0;
    }
    return d / 16.0;
}

vec3 fix_color(uint c) { return vec3(float(c & 0xFFu), float((c >> 8) & 0xFFu), float((c >> 16) & 0xFFu)) / 255.0; }

vec3 ge_factor(uint f, bool source_side, vec4 s, vec4 d) {
    switch (f) {
    case 0u: return source_side ? d.rgb : s.rgb;
    case 1u: return vec3(1.0) - (source_side ? d.rgb : s.rgb);
    case 2u: return vec3(s.a);
    case 3u: return vec3(1.0 - s.a);
    case 4u: return vec3(d.a);
    case 5u: return vec3(1.0 - d.a);
    case 6u: return vec3(2.0 * s.a);
    case 7u: return vec3(1.0 - 2.0 * s.a);
    case 8u: return vec3(2.0 * d.a);
    case 9u: return vec3(1.0 - 2.0 * d.a);
    case 10u: return fix_color(source_side ? kFixSource : kFixDestination);
    default: return vec3(source_side ? 1.0 : 0.0);
    }
}

vec3 ge_blend(vec4 s, vec4 d) {
    if (kEquation == 3u) return min(s.rgb, d.rgb);
    if (kEquation == 4u) return max(s.rgb, d.rgb);
    if (kEquation == 5u) return abs(s.rgb - d.rgb);
    vec3 a = s.rgb * ge_factor(kSourceFactor, true, s, d);
    vec3 b = d.rgb * ge_factor(kDestinationFactor, false, s, d);
    if (kEquation == 1u) return a - b;
    if (kEquation == 2u) return b - a;
    return a + b;
}

vec3 sixteen_bit(vec3 rgb) {
    ivec3 v = ivec3(roundEven(rgb * 255.0));
    if (kDither) {
        ivec2 p = ivec2(floor(gl_FragCoord.xy / vec2(kPixelScaleX, kPixelScaleY))) & 3;
        uint word = p.y < 2 ? kDitherRows01 : kDitherRows23;
        uint row = (word >> (16u * uint(p.y & 1))) & 0xFFFFu;
        int nibble = int((row >> (4u * uint(p.x))) & 15u);
        v += (nibble ^ 8) - 8;
    }
    ivec3 c = clamp(v, ivec3(0), ivec3(255));
    if (kSixteen == 1u) {
        ivec3 top = c >> ivec3(3, 2, 3);
        c = ivec3((top.r << 3) | (top.r >> 2), (top.g << 2) | (top.g >> 4), (top.b << 3) | (top.b >> 2));
    } else if (kSixteen == 2u) {
        ivec3 top = c >> 3;
        c = (top << 3) | (top >> 2);
    } else {
        c = (c >> 4) * 17;
    }
    return vec3(c) / 255.0;
}

vec4 written(vec4 color) {
    if (kShaderBlend) {
        color.rgb = ge_blend(color, subpassLoad(target_color));
    }
    if (kSixteen != 0u) {
        color.rgb = sixteen_bit(color.rgb);
    }
    uint enables = uint(per_draw(push.viewport.w) + 0.5);
    if ((enables & 4u) != 0u) {
        color.a = float(enables >> 3) / 255.0;
    }
    return color;
}

void main() {
    vec4 color = frag_color;
    if (kTexturing && per_draw(push.texture_params.x) > 0.5) {
        uint f = uint(per_draw(push.texture_params.x) + 0.5);
        bool placed = (f & (1u << 20)) != 0u;
        vec2 uv = frag_texcoord;
        if ((f & 16u) != 0u) {
            uv /= frag_q;
        }
        vec2 dx = vec2(0.0);
        vec2 dy = vec2(0.0);
        bool detail = (f & (1u << 21)) != 0u;
        if (detail) {
            dx = dFdx(uv);
            dy = dFdy(uv);
        }
        vec4 rect = frag_uv_rect;
        if (!placed) {
            uv = clamp(uv, rect.xy, rect.zw);
        }
        vec2 size0 = vec2(textureSize(guest_texture, 0));
        float levels = float(textureQueryLevels(guest_texture));
        bool mipmapped = ((f >> 5) & 3u) != 0u;
        float lod = mipmapped ? mip_lod(f, uv, size0, levels) : 0.0;
        bvec2 clamped = bvec2((f & 2u) != 0u, (f & 4u) != 0u);
        if (placed) {
            vec2 half_texel = 0.5 / (rect.xy * push.viewport.xy);
            vec2 wrapped = fract(uv);
            vec2 held = clamp(uv, half_texel, vec2(1.0) - half_texel);
            uv = mix(wrapped, held, clamped);
            uv = uv * rect.xy + rect.zw;
        } else if (any(clamped)) {
            vec2 half_texel = 0.5 / vec2(textureSize(guest_texture, int(ceil(lod))));
            vec2 held = clamp(uv, half_texel, vec2(1.0) - half_texel);
            uv = mix(uv, held, clamped);
        }
        vec4 texel;
        if (detail) {
            vec2 rho2 = max(abs(dx * size0), abs(dy * size0));
            float rho = max(rho2.x, rho2.y);
            float k = exp2(lod - log2(max(rho, 1e-8)));
            texel = textureGrad(guest_texture, uv, dx * k, dy * k);
        } else if (mipmapped) {
            texel = textureLod(guest_texture, uv, lod);
        } else {
            texel = texture(guest_texture, uv);
        }
        int g = int(per_draw(push.texture_params.y) + 0.5);
        if (g == 0) {
            color *= texel;
        } else if (g == 1) {
            color.rgb = mix(color.rgb, texel.rgb, texel.a);
        } else if (g == 2) {
            color = vec4(mix(color.rgb, texel.rgb, texel.rgb), color.a * texel.a);
        } else {
            color = texel;
        }
    }
    color.rgb = min(color.rgb + frag_specular, vec3(1.0));
    uint enables = uint(per_draw(push.viewport.w) + 0.5);
    if ((enables & 1u) != 0u) {
        color.rgb = mix(lighting.fog_color.rgb, color.rgb, clamp(frag_fog, 0.0, 1.0));
    }
    if (kColorTest) {
        uvec3 c = uvec3(roundEven(clamp(color.rgb, 0.0, 1.0) * 255.0));
        uint value = (c.r | (c.g << 8) | (c.b << 16)) & kColorMask;
        uint reference = kColorReference & kColorMask;
        bool passes = kColorFunction == 2u ? value == reference
                    : kColorFunction == 3u ? value != reference
                    : kColorFunction != 0u;
        if (!passes) {
            discard;
        }
    }
    if (kAlphaTest) {
        float a = color.a;
        float r = push.texture_params.z / 255.0;
        int function = int(per_draw(push.texture_params.w) + 0.5);
        bool passes = function == 0 ? false
                    : function == 2 ? abs(a - r) < 0.002
                    : function == 3 ? abs(a - r) >= 0.002
                    : function == 4 ? a < r
                    : function == 5 ? a <= r
                    : function == 6 ? a > r
                    : function == 7 ? a >= r
                    : true;
        if (!passes) {
            discard;
        }
    }
#ifndef SINGLE_OUTPUT
    out_source_alpha = vec4(color.a);
#endif
    out_color = written(color);
}
