# Helpers shared by the component and test CMakeLists files.

# mavlet_add_component(<name> SOURCES ... [DEPS ...])
# Creates the static library target mavlet_<name>; headers are included as "<name>/x.h".
function(mavlet_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mavlet_${name} STATIC ${ARG_SOURCES})
  target_include_directories(mavlet_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(mavlet_${name} PUBLIC ${ARG_DEPS})
endfunction()

# mavlet_embed(<target> <symbol> <dir> [ROOT_FILES ...])
# Embeds every file below <dir> into a generated source that defines
# mavlet::embedded::<symbol>() returning the file table; adds it to <target>.
function(mavlet_embed target symbol dir)
  file(GLOB_RECURSE embed_inputs CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND mavlet_embedgen ${out} ${symbol} ${dir}
    DEPENDS mavlet_embedgen ${embed_inputs}
    COMMENT "Embedding ${symbol} from ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# mavlet_add_test(<name> [SLOW] SOURCES ... [DEPS ...])
# SLOW: the suite must wait out real periods; it carries the CTest label
# "slow", which the quick set (ctest -LE slow) leaves out.
function(mavlet_add_test name)
  cmake_parse_arguments(ARG "SLOW" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} mavlet_testsupport GTest::gtest GTest::gtest_main)
  set(properties TIMEOUT 300)
  if(ARG_SLOW)
    list(APPEND properties LABELS slow)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# mavlet_embed_built(<target> <symbol> <dir> <stamp>): like mavlet_embed for a
# folder produced during the build; <stamp> is the output that marks it done.
function(mavlet_embed_built target symbol dir stamp)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND mavlet_embedgen ${out} ${symbol} ${dir}
    DEPENDS mavlet_embedgen ${stamp}
    COMMENT "Embedding ${symbol} from ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
