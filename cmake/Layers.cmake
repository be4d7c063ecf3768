# Each layer's headers are reached through an include folder that holds that layer alone: a folder in
# the build tree with one link, "platform" to platform/ or "API" to quorvane/API. A source of a lower
# layer therefore cannot include a header of a higher one, and the configure step proves it below.

# qv_layer_include_root(<variable> <name> <source folder>): the include folder for one layer.
function(qv_layer_include_root variable name source)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${source} ${root}/${name} SYMBOLIC)
  endif()
  set(${variable} ${root} PARENT_SCOPE)
endfunction()

qv_layer_include_root(QV_PLATFORM_INCLUDE_ROOT platform ${PROJECT_SOURCE_DIR}/platform)
qv_layer_include_root(QV_API_INCLUDE_ROOT API ${PROJECT_SOURCE_DIR}/quorvane/API)

# qv_check_layer(<name> <source> <expect: COMPILES|FAILS> <include folders...>): compiles one source
# with a layer's include folders (and Qt Core's) and stops the configure when the outcome differs.
function(qv_check_layer name source expect)
  try_compile(compiled
    SOURCES ${PROJECT_SOURCE_DIR}/cmake/layercheck/${source}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${ARGN}"
    LINK_LIBRARIES Qt6::Core
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE output)
  if(expect STREQUAL "COMPILES" AND NOT compiled)
    message(FATAL_ERROR "Layer check ${name}: ${source} should build and does not:\n${output}")
  elseif(expect STREQUAL "FAILS" AND compiled)
    message(FATAL_ERROR "Layer check ${name}: ${source} includes a header of a higher layer and still builds")
  endif()
endfunction()

set(qv_generated_include ${PROJECT_BINARY_DIR}/generated)
# The platform layer sees its own headers and none of the programs'.
qv_check_layer(platform platform_sees_no_program.cpp COMPILES ${QV_PLATFORM_INCLUDE_ROOT} ${qv_generated_include})
qv_check_layer(platform platform_includes_program.cpp FAILS ${QV_PLATFORM_INCLUDE_ROOT} ${qv_generated_include})
# The API client sees the platform and itself, not the program's screens, models or helpers.
qv_check_layer(api api_sees_no_program.cpp COMPILES ${QV_API_INCLUDE_ROOT} ${QV_PLATFORM_INCLUDE_ROOT}
  ${qv_generated_include})
