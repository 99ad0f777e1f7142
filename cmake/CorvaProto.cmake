# corva_proto_library(<name> ROOT <dir> FILES <relative .proto paths...>
#                     [IMPORTS <more import roots...>] [DEPS <targets...>])
#
# Generates C++ for the given schema files with one protoc run and builds
# them as an OBJECT library <name>. Objects (not a static archive) are what
# consumers link: every generated source registers its file with the
# generated descriptor pool from a static initializer that nothing
# references, and an archive would silently drop those.
#
# The files are named relative to ROOT, which is protoc's import path, so
# descriptor names and imports are the paths relative to ROOT.
#
# <name>_headers is an INTERFACE target for code that only includes the
# generated headers (static libraries of the core); final binaries link <name>.
function(corva_proto_library name)
  cmake_parse_arguments(ARG "" "ROOT" "FILES;IMPORTS;DEPS" ${ARGN})
  set(import_args)
  foreach(dir IN LISTS ARG_IMPORTS)
    list(APPEND import_args -I ${dir})
  endforeach()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  set(sources)
  set(headers)
  set(inputs)
  foreach(rel IN LISTS ARG_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
    list(APPEND sources ${out_dir}/${stem}.pb.cc)
    list(APPEND headers ${out_dir}/${stem}.pb.h)
    list(APPEND inputs ${ARG_ROOT}/${rel})
  endforeach()
  if(ARG_FILES)
  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND protobuf::protoc
            --fatal_warnings
            -I ${ARG_ROOT} ${import_args} -I ${Protobuf_INCLUDE_DIR}
            --cpp_out=${out_dir} ${ARG_FILES}
    WORKING_DIRECTORY ${ARG_ROOT}
    DEPENDS ${inputs} protobuf::protoc
    COMMENT "Generating C++ for ${name} (${CMAKE_CURRENT_LIST_DIR})"
    VERBATIM)
  endif()
  add_custom_target(${name}_gen DEPENDS ${sources} ${headers})

  if(NOT sources)
    # No schema yet: keep the target so that consumers link unchanged.
    set(sources ${out_dir}/empty.cc)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} OBJECT ${sources})
  add_dependencies(${name} ${name}_gen)
  # Generated code is used as the generator writes it: release asserts,
  # no warnings of ours.
  target_compile_definitions(${name} PRIVATE NDEBUG)
  target_compile_options(${name} PRIVATE -w)
  # Under a sanitizer the generated code is built lightly optimised and
  # without debug information; under AddressSanitizer it also runs
  # uninstrumented, as does the libprotobuf it calls (instrumenting it would
  # triple the build while finding nothing of ours). ThreadSanitizer keeps
  # it instrumented: protobuf's headers lay out map fields differently when
  # it is on, and every object must agree on the layout.
  if(CORVA_SANITIZE)
    target_compile_options(${name} PRIVATE -O1 -g0)
  endif()
  if(CORVA_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
  target_include_directories(${name} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})

  add_library(${name}_headers INTERFACE)
  target_include_directories(${name}_headers SYSTEM INTERFACE ${out_dir})
  target_link_libraries(${name}_headers INTERFACE protobuf::libprotobuf ${ARG_DEPS})
  add_dependencies(${name}_headers ${name}_gen)
endfunction()
