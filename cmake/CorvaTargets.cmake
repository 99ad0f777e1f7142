# Helpers that give every target of the project the same shape.

set(CORVA_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough)
option(CORVA_WERROR "Treat warnings in the project's own code as errors" OFF)
if(CORVA_WERROR)
  list(APPEND CORVA_WARNINGS -Werror)
endif()

# corva_library(<name> SOURCES ... [DEPS ...])
# A static, position-independent library of the project's own code.
function(corva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${CORVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# corva_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest binary. Every generated schema is linked in (as objects, so
# their registrations run), like in the module itself.
function(corva_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${CORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corva_proto GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "CORVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# corva_benchmark(<name> SOURCES ... [DEPS ...])
function(corva_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${CORVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corva_proto benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
