#version 450
#extension GL_GOOGLE_include_directive : require
// The vertex programs: CPU-decoded vertices by default; RAW_VERTICES decodes
// the GE's vertex bytes here, CHECK_OUT also writes what it decoded for the
// renderer to compare with the CPU decoder. NO_CLIP_DISTANCE leaves out the
// clip distances (and the depth clamp's clipping) for devices without them.

#include "interface.glsl"

layout(constant_id = 0) const bool kDepthClamp = false;

layout(set = 1, binding = 0, std140) uniform Environment {
    vec4 ambient;
    vec4 fog;
    vec4 fog_color;
    vec4 light_position[4];
    vec4 light_direction[4];
    vec4 light_attenuation[4];
    vec4 light_spot[4];
    vec4 light_ambient[4];
    vec4 light_diffuse[4];
    vec4 light_specular[4];
    vec4 depth;
} lighting;

layout(set = 1, binding = 1, std140) uniform Object {
    mat4 world;
    vec4 flags;
    vec4 emissive;
    vec4 material_ambient;
    vec4 material_diffuse;
    vec4 material_specular;
    vec4 texture_map;
    mat4 texture_matrix;
    vec4 viewer;
    vec4 uv_remap;
} object;

#ifdef RAW_VERTICES
layout(set = 1, binding = 2, std140) uniform Raw {
    uvec4 format;
    uvec4 extra;
    vec4 bones[32];
} raw;

layout(set = 1, binding = 3, std430) readonly buffer RawBytes {
    uint raw_words[];
};
#ifdef CHECK_OUT
layout(set = 1, binding = 4, std430) writeonly buffer CheckOut {
    vec4 check_out[];
};
#endif
#else
layout(location = 0) in vec4 in_position;
layout(location = 1) in vec2 in_texcoord;
layout(location = 2) in vec4 in_color;
layout(location = 3) in vec3 in_normal;
#endif

layout(location = 0) out vec2 frag_texcoord;
layout(location = 1) out vec4 frag_color;
layout(location = 2) out vec3 frag_specular;
layout(location = 3) out float frag_fog;
layout(location = 4) flat out vec4 frag_uv_rect;
layout(location = 5) out float frag_q;
// The fragment program's own `per_draw` zero.
layout(location = 6) flat out float frag_per_draw_zero;

out gl_PerVertex {
    vec4 gl_Position;
#ifndef NO_CLIP_DISTANCE
    float gl_ClipDistance[3];
#endif
};

void set_clip_distances(float near_plane, float low, float high) {
#ifndef NO_CLIP_DISTANCE
    gl_ClipDistance[0] = near_plane;
    gl_ClipDistance[1] = low;
    gl_ClipDistance[2] = high;
#endif
}

// Every value a branch tests is read through `per_draw`, which adds a zero
// the compiler cannot see as one: the instance index is 0 for processor
// vertices and a byte offset into the vertex buffer (below 2^31) for raw
// ones. Without it every branch of this program would depend on uniform
// values alone, and a software driver that specialises a program on such
// values (lavapipe) would compile it anew for each draw whose push block or
// blocks changed, keeping each compiled copy: memory grows with every frame
// and every draw waits for a compile.
float per_draw_zero;
float per_draw(float value) { return value + per_draw_zero; }
uint per_draw(uint value) { return value + uint(per_draw_zero); }

vec3 normalised_or(vec3 v, vec3 fallback) {
    float length_squared = per_draw(dot(v, v));
    return length_squared > 0.0 ? v * inversesqrt(length_squared) : fallback;
}

int light_type(int i) { return int(per_draw(lighting.light_direction[i].w) + 0.5); }
int light_kind(int i) { return int(per_draw(lighting.light_attenuation[i].w) + 0.5); }

void light_vertex(vec3 position, vec3 normal_in, vec4 color) {
    bool from_vertex = per_draw(object.flags.y) > 0.5;
    uint mask = uint(per_draw(object.flags.w) + 0.5);
    vec4 mat_ambient = (from_vertex && (mask & 1u) != 0u) ? color : object.material_ambient;
    vec3 mat_diffuse = (from_vertex && (mask & 2u) != 0u) ? color.rgb : object.material_diffuse.rgb;
    vec3 mat_specular = (from_vertex && (mask & 4u) != 0u) ? color.rgb : object.material_specular.rgb;
    float power = object.emissive.w;

    vec3 world_position = (object.world * vec4(position, 1.0)).xyz;
    vec3 normal = normalised_or(mat3(object.world) * normal_in, vec3(0.0, 0.0, 1.0));
    if (per_draw(object.material_specular.w) > 0.5) {
        normal = -normal;
    }
    vec3 sum = object.emissive.rgb + lighting.ambient.rgb * mat_ambient.rgb;
    vec3 specular_sum = vec3(0.0);
    for (int i = 0; i < 4; ++i) {
        if (per_draw(lighting.light_position[i].w) < 0.5) {
            continue;
        }
        int t = light_type(i);
        int k = light_kind(i);
        vec3 l = lighting.light_position[i].xyz;
        float scale = 1.0;
        if (t != 0) {
            l -= world_position;
            float d = length(l);
            vec3 att = lighting.light_attenuation[i].xyz;
            scale = clamp(1.0 / max(att.x + att.y * d + att.z * d * d, 1e-20), 0.0, 1.0);
        }
        l = normalised_or(l, vec3(0.0, 0.0, 1.0));
        if (t == 2) {
            vec3 axis = normalised_or(lighting.light_direction[i].xyz, vec3(0.0, 0.0, 1.0));
            float a = dot(axis, -l);
            scale *= a >= lighting.light_spot[i].y ? pow(max(a, 0.0), lighting.light_spot[i].x) : 0.0;
        }
        float n_dot_l = dot(normal, l);
        float diffuse = max(n_dot_l, 0.0);
        if (k == 2) {
            diffuse = pow(diffuse, power);
        }
        sum += (lighting.light_ambient[i].rgb * mat_ambient.rgb +
                lighting.light_diffuse[i].rgb * mat_diffuse * diffuse) * scale;
        if (k == 1 && n_dot_l >= 0.0) {
            vec3 h = normalize(l + vec3(0.0, 0.0, 1.0));
            specular_sum += lighting.light_specular[i].rgb * mat_specular *
                            pow(max(dot(normal, h), 0.0), power) * scale;
        }
    }
    float alpha = lighting.ambient.a * mat_ambient.a;
    if (per_draw(object.material_diffuse.w) > 0.5) {
        frag_specular = clamp(specular_sum, 0.0, 1.0);
    } else {
        sum += specular_sum;
        frag_specular = vec3(0.0);
    }
    frag_color = clamp(vec4(sum, alpha), 0.0, 1.0);
}

void map_texture(vec3 position, vec2 texcoord, vec3 normal) {
    if (int(per_draw(object.texture_map.x) + 0.5) == 1) {
        int source = int(per_draw(object.texture_map.y) + 0.5);
        vec3 s;
        if (source == 0) {
            s = position;
        } else if (source == 1) {
            s = vec3(texcoord, 0.0);
        } else if (source == 2) {
            s = normalised_or(normal, vec3(0.0));
        } else {
            s = normal;
        }
        vec3 stq = (object.texture_matrix * vec4(s, 1.0)).xyz;
        frag_texcoord = stq.xy;
        frag_q = stq.z;
        return;
    }
    vec3 n = mat3(object.world) * normal;
    if (per_draw(object.viewer.w) > 0.5) {
        n = -n;
    }
    float n_length = length(n);
    float inverse_length = n_length > 0.0 ? 1.0 / n_length : 0.0;
    vec3 world_position = (object.world * vec4(position, 1.0)).xyz;
    vec2 coordinates;
    for (int j = 0; j < 2; ++j) {
        int l = int(per_draw(j == 0 ? object.texture_map.z : object.texture_map.w) + 0.5) & 3;
        vec3 direction = lighting.light_position[l].xyz;
        if (light_type(l) != 0) {
            direction -= world_position;
        }
        direction = normalised_or(direction, vec3(0.0));
        if (light_kind(l) == 1) {
            direction = normalised_or(direction + object.viewer.xyz, vec3(0.0));
        }
        coordinates[j] = (dot(n, direction) * inverse_length + 1.0) / 2.0;
    }
    frag_texcoord = coordinates;
}

#ifdef RAW_VERTICES
uint raw_byte(uint at) { return (raw_words[at >> 2] >> ((at & 3u) * 8u)) & 0xFFu; }
uint raw_half(uint at) { return raw_byte(at) | (raw_byte(at + 1u) << 8); }
uint raw_word(uint at) { return raw_half(at) | (raw_half(at + 2u) << 16); }

float raw_unsigned(uint at, uint type) {
    if (type == 1u) return float(raw_byte(at)) / 128.0;
    if (type == 2u) return float(raw_half(at)) / 32768.0;
    return uintBitsToFloat(raw_word(at));
}

float raw_signed(uint at, uint type) {
    if (type == 1u) return float(int(raw_byte(at) << 24) >> 24) / 128.0;
    if (type == 2u) return float(int(raw_half(at) << 16) >> 16) / 32768.0;
    return uintBitsToFloat(raw_word(at));
}

uint raw_size(uint type) { return type == 3u ? 4u : type; }

vec4 unpack_color(uint c) {
    return vec4(float(c & 0xFFu), float((c >> 8) & 0xFFu), float((c >> 16) & 0xFFu), float(c >> 24)) / 255.0;
}

void decode_raw_vertex(out vec4 position, out vec2 texcoord, out vec4 color, out vec3 normal) {
    uint base = uint(gl_InstanceIndex) + uint(gl_VertexIndex) * raw.format.x;
    uint vtype = per_draw(raw.format.y);
    uint uv_type = vtype & 3u;
    uint color_type = (vtype >> 2) & 7u;
    uint normal_type = (vtype >> 5) & 3u;
    uint position_type = (vtype >> 7) & 3u;
    uint weight_type = (vtype >> 9) & 3u;
    uint weight_count = min(((vtype >> 14) & 7u) + 1u, 8u);
    uint weight_offset = raw.format.z & 0xFFu;
    uint uv_offset = (raw.format.z >> 8) & 0xFFu;
    uint color_offset = (raw.format.z >> 16) & 0xFFu;
    uint normal_offset = raw.format.z >> 24;
    uint position_offset = raw.format.w;

    texcoord = vec2(0.0);
    if (uv_type != 0u) {
        uint size = raw_size(uv_type);
        texcoord = vec2(raw_unsigned(base + uv_offset, uv_type), raw_unsigned(base + uv_offset + size, uv_type));
    }
    color = unpack_color(raw.extra.x);
    if (color_type >= 4u) {
        uint at = base + color_offset;
        if (color_type == 7u) {
            color = unpack_color(raw_word(at));
        } else {
            uint c = raw_half(at);
            uvec4 v;
            if (color_type == 4u) {
                v = uvec4((c & 31u) * 255u / 31u, ((c >> 5) & 63u) * 255u / 63u, ((c >> 11) & 31u) * 255u / 31u, 255u);
            } else if (color_type == 5u) {
                v = uvec4((c & 31u) * 255u / 31u, ((c >> 5) & 31u) * 255u / 31u, ((c >> 10) & 31u) * 255u / 31u,
                          (c >> 15) * 255u);
            } else {
                v = uvec4(c & 15u, (c >> 4) & 15u, (c >> 8) & 15u, (c >> 12) & 15u) * 17u;
            }
            color = vec4(v) / 255.0;
        }
    }
    normal = vec3(0.0);
    if (normal_type != 0u) {
        uint size = raw_size(normal_type);
        uint at = base + normal_offset;
        normal = vec3(raw_signed(at, normal_type), raw_signed(at + size, normal_type),
                      raw_signed(at + 2u * size, normal_type));
    }
    uint position_size = raw_size(position_type);
    uint at = base + position_offset;
    vec3 p = vec3(raw_signed(at, position_type), raw_signed(at + position_size, position_type),
                  raw_signed(at + 2u * position_size, position_type));
    if (weight_type != 0u) {
        uint size = raw_size(weight_type);
        vec3 position_sum = vec3(0.0);
        vec3 normal_sum = vec3(0.0);
        for (uint k = 0u; k < weight_count; ++k) {
            float w = raw_unsigned(base + weight_offset + k * size, weight_type);
            if (w == 0.0) {
                continue;
            }
            vec3 x = raw.bones[4u * k].xyz;
            vec3 y = raw.bones[4u * k + 1u].xyz;
            vec3 z = raw.bones[4u * k + 2u].xyz;
            vec3 t = raw.bones[4u * k + 3u].xyz;
            position_sum += w * (x * p.x + y * p.y + z * p.z + t);
            normal_sum += w * (x * normal.x + y * normal.y + z * normal.z);
        }
        p = position_sum;
        normal = normal_sum;
    }
    position = vec4(p, 1.0);
#ifdef CHECK_OUT
    uint element = raw.extra.y + 3u * uint(gl_VertexIndex);
    check_out[element] = vec4(position.xyz, texcoord.x);
    check_out[element + 1u] = vec4(normal, texcoord.y);
    check_out[element + 2u] = color;
#endif
}
#endif

void main() {
    per_draw_zero = float(uint(gl_InstanceIndex) >> 31);
    frag_per_draw_zero = per_draw_zero;
    vec4 position;
    vec2 texcoord;
    vec4 color;
    vec3 normal;
#ifdef RAW_VERTICES
    decode_raw_vertex(position, texcoord, color, normal);
#else
    position = in_position;
    texcoord = in_texcoord;
    color = in_color;
    normal = in_normal;
#endif
    uint flags = uint(per_draw(push.texture_params.x) + 0.5);
    bool placed = (flags & (1u << 20)) != 0u;
    frag_texcoord = texcoord * push.uv_transform.xy + push.uv_transform.zw;
    frag_color = color;
    frag_specular = vec3(0.0);
    frag_fog = 1.0;
    frag_q = 1.0;
    frag_uv_rect = placed ? object.uv_remap : vec4(-1e30, -1e30, 1e30, 1e30);
    set_clip_distances(1.0, 1.0, 1.0);

    if (per_draw(push.viewport.z) > 0.5) {
        if (!placed) {
            frag_uv_rect = vec4(normal.xy * push.uv_transform.xy + push.uv_transform.zw,
                                vec2(normal.z, position.w) * push.uv_transform.xy + push.uv_transform.zw);
        }
        gl_Position = vec4(position.x / push.viewport.x * 2.0 - 1.0, position.y / push.viewport.y * 2.0 - 1.0,
                           clamp(position.z / 65535.0, 0.0, 1.0), 1.0);
        return;
    }
    uint enables = uint(per_draw(push.viewport.w) + 0.5);
    vec3 p = position.xyz;
    if ((enables & 2u) != 0u) {
        light_vertex(p, normal, color);
    }
    if ((enables & 1u) != 0u) {
        frag_fog = (dot(push.view_z, vec4(p, 1.0)) + lighting.fog.x) * lighting.fog.y;
    }
    if ((flags & 8u) != 0u) {
        map_texture(p, texcoord, normal);
    }
    vec4 clip = push.transform * vec4(p, 1.0);
    if (!kDepthClamp) {
        clip.z = (clip.z + clip.w) / 2.0;
        gl_Position = clip;
        return;
    }
    float zw = clip.z * lighting.depth.x + clip.w * lighting.depth.y;
    if (clip.w > 0.0 && clip.z >= -clip.w) {
        zw = clamp(zw, 0.0, 65535.0 * clip.w);
    }
    set_clip_distances(clip.z + clip.w, zw - lighting.depth.z * clip.w, lighting.depth.w * clip.w - zw);
    gl_Position = vec4(clip.x, clip.y, zw / 65535.0, clip.w);
}
