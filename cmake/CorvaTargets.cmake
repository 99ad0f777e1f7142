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

# corva_program(<target>)
# What every program target of the project has: its build stamp, the source
# tree on its include path and the project's warnings.
function(corva_program target)
  corva_stamp_program(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${CORVA_WARNINGS})
endfunction()

# corva_python_package(<module target> <directory>)
# Lays the package corva out in <directory> as the wheel installs it in a
# site directory, so that PYTHONPATH=<directory> imports what a host gets:
#   corva/__init__.cpython-311-x86_64-linux-gnu.so  the module <target>, as
#       the build writes it (the extension suffix of the configured
#       interpreter);
#   corva/__init__.pyi, corva/py.typed, corva/transport/, ...  symbolic
#       links to the top-level entries of bindings/stubs/corva;
#   corva/host  a symbolic link to host/, the pure-Python corva.host.
# The links are made when CMake configures; adding or removing a top-level
# entry of bindings/stubs/corva makes the next build configure again, and
# links whose entry is gone are removed. A corva.so left in <directory> by
# an older build (which wrote the module there under that name) is removed.
function(corva_python_package target directory)
  set(package "${directory}/corva")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "__init__"
    PREFIX ""
    SUFFIX ".${Python3_SOABI}.so"
    LIBRARY_OUTPUT_DIRECTORY "${package}")
  file(REMOVE "${directory}/corva.so")
  file(MAKE_DIRECTORY "${package}")
  file(GLOB old_entries LIST_DIRECTORIES true "${package}/*")
  foreach(entry IN LISTS old_entries)
    if(IS_SYMLINK "${entry}")
      file(REMOVE "${entry}")
    endif()
  endforeach()
  file(GLOB stub_entries LIST_DIRECTORIES true CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/bindings/stubs/corva/*")
  foreach(entry IN LISTS stub_entries ITEMS "${PROJECT_SOURCE_DIR}/host")
    get_filename_component(name "${entry}" NAME)
    file(CREATE_LINK "${entry}" "${package}/${name}" SYMBOLIC)
  endforeach()
endfunction()

# corva_test(<name> SOURCES ... [DEPS ...] [NO_SCHEMAS])
# A GoogleTest binary. Every generated schema is linked in (as objects, so
# their registrations run), like in the module itself, unless NO_SCHEMAS
# says the suite's code has nothing to do with them (the base library and
# the text utilities): their sanitizer builds then skip the schema code.
function(corva_test name)
  cmake_parse_arguments(ARG "NO_SCHEMAS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  corva_program(${name})
  if(NOT ARG_NO_SCHEMAS)
    target_link_libraries(${name} PRIVATE corva_proto)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Each test is labelled with its binary's name, so that a run can pick
  # whole suites (ctest -L).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "CORVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  LABELS ${name})
  set_property(GLOBAL APPEND PROPERTY CORVA_TEST_BINARIES ${name})
endfunction()

# corva_write_test_binaries()
# Writes test_binaries.txt in the build directory: the path of every
# GoogleTest binary (corva_test), one a line, for tools/run_whole.sh. Called
# once every directory is added.
function(corva_write_test_binaries)
  get_property(binaries GLOBAL PROPERTY CORVA_TEST_BINARIES)
  set(lines "")
  foreach(binary IN LISTS binaries)
    string(APPEND lines "$<TARGET_FILE:${binary}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/test_binaries.txt CONTENT "${lines}")
endfunction()

# corva_benchmark(<name> SOURCES ... [DEPS ...] [NO_SCHEMAS])
function(corva_benchmark name)
  cmake_parse_arguments(ARG "NO_SCHEMAS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  corva_program(${name})
  if(NOT ARG_NO_SCHEMAS)
    target_link_libraries(${name} PRIVATE corva_proto)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# corva_exhaustive_check(<name> SOURCES ... [DEPS ...])
# An opt-in check that takes CPU-minutes and is not part of the test run:
# the executable <name>, built only on demand, and the target check_<name>,
# which builds and runs it.
function(corva_exhaustive_check name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  corva_program(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  add_custom_target(check_${name} COMMAND ${name} DEPENDS ${name} USES_TERMINAL)
endfunction()

# corva_fuzzer(<name> SOURCES ... [DEPS ...] [NO_SCHEMAS])
# A fuzz target: its sources define LLVMFuzzerTestOneInput (see
# fuzz/fuzz_check.h) and its seed corpus is fuzz/corpus/<name>/.
# - With CORVA_BUILD_FUZZERS, a libFuzzer binary fuzz/<name> (built by the
#   target corva_fuzzers; tools/fuzz.sh runs them).
# - With the tests, <name>_replay, which feeds every corpus file to the same
#   entry point once, as the ctest entry fuzz_corpus.<name>.
function(corva_fuzzer name)
  cmake_parse_arguments(ARG "NO_SCHEMAS" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus at ${corpus}")
  endif()
  if(CORVA_BUILD_FUZZERS)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(corva_fuzzers ${name})
    set(target ${name})
  elseif(CORVA_BUILD_TESTS)
    set(target ${name}_replay)
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    add_test(NAME fuzz_corpus.${name} COMMAND ${target} ${corpus})
    set_tests_properties(fuzz_corpus.${name} PROPERTIES LABELS "fuzz_corpus;${target}")
  else()
    return()
  endif()
  corva_program(${target})
  if(NOT ARG_NO_SCHEMAS)
    target_link_libraries(${target} PRIVATE corva_proto)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

# corva_order_dependents_first(<list variable>)
# Reorders a list of library targets so that every library comes before
# the listed libraries it links to (directly or through others). A link
# group of archives in that order satisfies itself, so the linker is not
# given one of them a second time after the group (which, for archives
# linked whole, would define every symbol twice). Libraries that depend on
# each other in a cycle keep their order.
function(corva_order_dependents_first list_var)
  set(pending ${${list_var}})
  set(ordered)
  while(pending)
    set(progress FALSE)
    foreach(lib IN LISTS pending)
      # `lib` may go next when no other pending library links to it.
      set(needed FALSE)
      foreach(other IN LISTS pending)
        if(NOT other STREQUAL lib)
          get_target_property(other_deps ${other} LINK_LIBRARIES)
          if(other_deps AND lib IN_LIST other_deps)
            set(needed TRUE)
            break()
          endif()
        endif()
      endforeach()
      if(NOT needed)
        list(APPEND ordered ${lib})
        list(REMOVE_ITEM pending ${lib})
        set(progress TRUE)
        break()
      endif()
    endforeach()
    if(NOT progress)
      list(APPEND ordered ${pending})
      set(pending)
    endif()
  endwhile()
  set(${list_var} ${ordered} PARENT_SCOPE)
endfunction()
