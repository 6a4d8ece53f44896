# The four shader programs (and the fragment program without its second
# output), compiled to SPIR-V at build time, validated, and
# turned into headers of constant words; a shader error fails the build.
find_program(VESK_GLSLANG glslangValidator REQUIRED)
find_program(VESK_SPIRV_VAL spirv-val REQUIRED)

set(VESK_SHADER_OUT "${CMAKE_CURRENT_BINARY_DIR}/shaders")
file(MAKE_DIRECTORY "${VESK_SHADER_OUT}")
set(VESK_SHADER_SRC "${CMAKE_CURRENT_SOURCE_DIR}/shaders")

function(vesk_shader name source array)
  set(spv "${VESK_SHADER_OUT}/${name}.spv")
  set(header "${VESK_SHADER_OUT}/${name}.h")
  add_custom_command(
    OUTPUT "${header}"
    COMMAND "${VESK_GLSLANG}" -V --target-env vulkan1.1 ${ARGN} -o "${spv}" "${VESK_SHADER_SRC}/${source}"
    COMMAND "${VESK_SPIRV_VAL}" --target-env vulkan1.1 "${spv}"
    COMMAND "${VESK_GLSLANG}" -V --target-env vulkan1.1 ${ARGN} --vn ${array} -o "${header}"
            "${VESK_SHADER_SRC}/${source}"
    DEPENDS "${VESK_SHADER_SRC}/${source}" "${VESK_SHADER_SRC}/interface.glsl"
    COMMENT "Compiling shader ${name}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY VESK_SHADER_HEADERS "${header}")
endfunction()

vesk_shader(cpu_vertex draw.vert kCpuVertexShader)
vesk_shader(raw_vertex draw.vert kRawVertexShader -DRAW_VERTICES)
vesk_shader(raw_vertex_check draw.vert kRawVertexCheckShader -DRAW_VERTICES -DCHECK_OUT)
vesk_shader(cpu_vertex_unclipped draw.vert kCpuVertexUnclippedShader -DNO_CLIP_DISTANCE)
vesk_shader(raw_vertex_unclipped draw.vert kRawVertexUnclippedShader -DRAW_VERTICES -DNO_CLIP_DISTANCE)
vesk_shader(raw_vertex_check_unclipped draw.vert kRawVertexCheckUnclippedShader -DRAW_VERTICES -DCHECK_OUT
            -DNO_CLIP_DISTANCE)
vesk_shader(fragment draw.frag kFragmentShader)
vesk_shader(fragment_single draw.frag kSingleOutputFragmentShader -DSINGLE_OUTPUT)
vesk_shader(ui_texture_vertex ui_texture.vert kUiTextureVertexShader)
vesk_shader(ui_texture_fragment ui_texture.frag kUiTextureFragmentShader)

get_property(vesk_shader_headers GLOBAL PROPERTY VESK_SHADER_HEADERS)
add_custom_target(vesk_shaders DEPENDS ${vesk_shader_headers})
add_dependencies(vesk_vulkan vesk_shaders)
target_include_directories(vesk_vulkan PRIVATE "${CMAKE_CURRENT_BINARY_DIR}")
