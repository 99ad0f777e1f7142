# The build information record of the base library (base/build_info.h),
# filled when the build is configured: the source revision and the state of
# the working copy from git, the time, user, host and tools from the build
# environment. Outside a git checkout (or without git) the revision and the
# working-copy state are unknown; configuring never fails for want of them.
# The values are those of the last configure run: re-run cmake to refresh
# them. SOURCE_DATE_EPOCH, when set, gives the build time (reproducible
# builds); CORVA_BUILD_LABEL gives a build label.
#
# Every program that links the base library carries a stamp of its own
# (kLinkedBuildInfo), with its own target label and output path: the base
# library defines none, so a program that links the stamp accessors without
# one fails to link. corva_stamp_program(<target>) gives a program its
# stamp; every program target gets it through corva_program
# (cmake/CorvaTargets.cmake), which the project's program helpers call.
#
# Included once, from the top-level CMakeLists.txt: what the programs share
# is collected then, in that scope.
set(CORVA_BUILD_LABEL "" CACHE STRING "Build label stamped into the build information")

# Text as the body of a C string literal.
function(corva_c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Runs git in the source tree; sets <out> to its trimmed output, or to the
# empty string when git fails.
function(corva_git out)
  set(${out} "" PARENT_SCOPE)
  if(NOT GIT_EXECUTABLE)
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  endif()
endfunction()

# Sets CORVA_BI_* in the caller's scope: the values every program's stamp
# shares (its target label, output path and id are added per program).
function(corva_collect_build_info)
  find_package(Git QUIET)
  corva_git(inside rev-parse --is-inside-work-tree)
  set(changelist 0)
  set(baseline 0)
  set(snapshot 0)
  set(client_status -1)
  set(description "")
  set(workspace "")
  set(depot "")
  set(revision "")
  set(status "")
  if(inside STREQUAL "true")
    set(snapshot -1)
    corva_git(count rev-list --count HEAD)
    corva_git(revision rev-parse HEAD)
    if(count MATCHES "^[0-9]+$" AND NOT count EQUAL 0)
      set(changelist ${count})
      set(baseline ${count})
    endif()
    corva_git(status status --porcelain --untracked-files=no)
    if(revision)
      if(status STREQUAL "")
        set(client_status 1)
      else()
        set(client_status 0)
      endif()
    endif()
    corva_git(workspace rev-parse --abbrev-ref HEAD)
    corva_git(depot remote get-url origin)
    if(depot STREQUAL "")
      corva_git(depot rev-parse --path-format=absolute --git-common-dir)
    endif()
    if(revision)
      string(SUBSTRING "${revision}" 0 12 short_revision)
      if(client_status EQUAL 0)
        set(state "modified")
      else()
        set(state "clean")
      endif()
      set(description
          "revision ${changelist} (${short_revision}), baseline ${baseline}, ${state} working copy of ${depot} on ${workspace}, no snapshot")
    endif()
  endif()

  string(TIMESTAMP timestamp "%s" UTC)
  string(TIMESTAMP time_of_day "%b %d %Y %H:%M:%S" UTC)
  set(time_text "Built on ${time_of_day} (${timestamp})")

  set(user "$ENV{USER}")
  if(user STREQUAL "")
    set(user "$ENV{LOGNAME}")
  endif()
  if(user STREQUAL "")
    execute_process(COMMAND id -un OUTPUT_VARIABLE user ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(user STREQUAL "")
    set(user "unknown")
  endif()
  cmake_host_system_information(RESULT host QUERY HOSTNAME)
  get_filename_component(source_name "${PROJECT_SOURCE_DIR}" NAME)
  if(workspace STREQUAL "")
    set(client_name "${user}:${source_name}")
  else()
    set(client_name "${user}:${workspace}")
  endif()

  set(tool "CMake ${CMAKE_VERSION} (${CMAKE_GENERATOR}), ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  if(CMAKE_BUILD_TYPE)
    set(configuration "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_BUILD_TYPE}")
  else()
    set(configuration "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    set(lto "full")
  else()
    set(lto "none")
  endif()
  set(location "${user}@${host}:${PROJECT_SOURCE_DIR}")
  set(fdo "none")

  set(CORVA_BI_CHANGELIST ${changelist} PARENT_SCOPE)
  set(CORVA_BI_BASELINE ${baseline} PARENT_SCOPE)
  set(CORVA_BI_SNAPSHOT ${snapshot} PARENT_SCOPE)
  set(CORVA_BI_CLIENT_STATUS ${client_status} PARENT_SCOPE)
  set(CORVA_BI_TIMESTAMP ${timestamp} PARENT_SCOPE)
  set(CORVA_BI_VERIFIABLE 0 PARENT_SCOPE)
  # What makes the build unique, for the programs' ids.
  set(CORVA_BI_ID_SEED "${host}:${PROJECT_SOURCE_DIR}:${timestamp}:${revision}:${status}" PARENT_SCOPE)
  foreach(pair
      "TIME_TEXT;time_text" "LOCATION;location" "HOST;host" "CLIENT_DIRECTORY;PROJECT_SOURCE_DIR"
      "CLIENT_NAME;client_name" "SOURCE_SNAPSHOT_PATH;PROJECT_SOURCE_DIR" "WORKSPACE;workspace"
      "DEPOT_PATH;depot" "CHANGELIST_DESCRIPTION;description" "TOOL;tool"
      "CONFIGURATION;configuration" "LABEL;CORVA_BUILD_LABEL" "FDO_TYPE;fdo" "LTO_TYPE;lto")
    list(GET pair 0 key)
    list(GET pair 1 variable)
    corva_c_string(text "${${variable}}")
    set(CORVA_BI_${key} "${text}" PARENT_SCOPE)
  endforeach()
endfunction()

# corva_stamp_program(<target>)
# Adds to the program <target> (an executable or a loadable module) its
# build stamp: the shared values, its label "//<directory>:<target>" and
# the path of the file the build writes for it.
function(corva_stamp_program target)
  file(RELATIVE_PATH dir "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(label "//${dir}:${target}")
  corva_c_string(CORVA_BI_TARGET "${label}")
  string(UUID CORVA_BI_ID NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8
         NAME "${CORVA_BI_ID_SEED}:${label}" TYPE SHA1)
  set(stamp_dir "${CMAKE_CURRENT_BINARY_DIR}/build_stamps")
  # The output path is known only when the build system is generated: it
  # goes into a header of its own beside the source, which includes it by
  # its bare name.
  set(CORVA_BI_TARGET_PATH_HEADER "${target}_path.h")
  file(GENERATE OUTPUT "${stamp_dir}/${CORVA_BI_TARGET_PATH_HEADER}"
       CONTENT "// Generated: the output path of ${label}.\n#define CORVA_BUILD_TARGET_PATH R\"corva_path($<TARGET_FILE:${target}>)corva_path\"\n")
  set(source "${stamp_dir}/${target}_build_info.cc")
  configure_file("${PROJECT_SOURCE_DIR}/base/build_info_data.cc.in" "${source}" @ONLY)
  target_sources(${target} PRIVATE "${source}")
endfunction()

corva_collect_build_info()
