# One static library per subsystem (src/<subsystem>/, packages in sub-folders), tests beside the
# code (*_test.cc, one test program per package), fuzz targets (*_fuzz.cc) built by scripts/fuzz.

set(TQ_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# Test programs in these folders also run under TSan (scripts/test).
set(TQ_TSAN_DIRS src/kit src/foundation/polytick src/transport/api src/transport/checkin
    src/runtime/robust src/mongo/cmd
    src/runtime/dbconn
    src/runtime/afd
    src/runtime/sniffer src/runtime/samples
    src/runtime/action src/runtime/tags src/runtime/prof
    src/mongo/size
    )

function(tq_sources out dir)
  file(GLOB_RECURSE cc CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
  list(FILTER cc EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cc$")
  set(${out} ${cc} PARENT_SCOPE)
endfunction()

# tq_subsystem(name [lower]): builds src/<name>/ into tq_<name>, linked to tq_<lower>.
function(tq_subsystem name)
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  tq_sources(srcs ${dir})
  if(NOT srcs)
    # Not built yet: an empty interface that passes the lower subsystem through.
    add_library(tq_${name} INTERFACE)
    if(ARGC GREATER 1)
      target_link_libraries(tq_${name} INTERFACE tq_${ARGV1})
    endif()
    return()
  endif()
  add_library(tq_${name} STATIC ${srcs})
  target_include_directories(tq_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tq_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TQ_WARNINGS}>
                         $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)
  target_link_libraries(tq_${name} PUBLIC ${TQ_EXTERNAL_${name}})
  if(ARGC GREATER 1)
    target_link_libraries(tq_${name} PUBLIC tq_${ARGV1})
  endif()
endfunction()

# tests/support: protocol doubles used by tests, tools and the demo. Each file stem or sub-folder
# of tests/support is one library (tq_support_<unit>), linked to the units it includes; a test
# program links the units its sources include ("support/<unit>..."), so a build compiles only the
# doubles its tests use. tq_testsupport bundles every unit (tools and the demo).
function(tq_support_units_included out)  # files...
  set(units)
  foreach(f ${ARGN})
    file(STRINGS ${f} lines REGEX "^#include \"support/")
    foreach(line ${lines})
      if(line MATCHES "^#include \"support/([A-Za-z0-9_]+)")
        list(APPEND units ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES units)
  set(${out} ${units} PARENT_SCOPE)
endfunction()

function(tq_test_support)
  set(root ${PROJECT_SOURCE_DIR}/tests/support)
  file(GLOB entries CONFIGURE_DEPENDS ${root}/*)
  set(units)
  foreach(e ${entries})
    get_filename_component(name ${e} NAME)
    if(IS_DIRECTORY ${e})
      tq_sources(srcs ${e})
      file(GLOB_RECURSE all CONFIGURE_DEPENDS ${e}/*.h ${e}/*.cc)
      list(FILTER all EXCLUDE REGEX "_test\\.cc$")
    elseif(name MATCHES "\\.cc$" AND NOT name MATCHES "_test\\.cc$")
      string(REGEX REPLACE "\\.cc$" "" name ${name})
      set(srcs ${e})
      set(all ${e})
      if(EXISTS ${root}/${name}.h)
        list(APPEND all ${root}/${name}.h)
      endif()
    else()
      continue()
    endif()
    if(NOT srcs)
      continue()
    endif()
    add_library(tq_support_${name} STATIC ${srcs})
    target_compile_options(tq_support_${name} PRIVATE ${TQ_WARNINGS} ${TQ_TEST_COMPILE_OPTIONS})
    target_include_directories(tq_support_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src
                               ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(tq_support_${name} PUBLIC tq_kit ${TQ_EXTERNAL_testsupport})
    set(TQ_SUPPORT_FILES_${name} ${all} PARENT_SCOPE)
    set(TQ_SUPPORT_FILES_${name} ${all})
    list(APPEND units ${name})
  endforeach()
  foreach(u ${units})
    tq_support_units_included(deps ${TQ_SUPPORT_FILES_${u}})
    list(REMOVE_ITEM deps ${u})
    foreach(d ${deps})
      if(TARGET tq_support_${d})
        target_link_libraries(tq_support_${u} PUBLIC tq_support_${d})
      endif()
    endforeach()
  endforeach()
  add_library(tq_testsupport INTERFACE)
  target_include_directories(tq_testsupport INTERFACE ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tq_testsupport INTERFACE tq_kit)
  foreach(u ${units})
    target_link_libraries(tq_testsupport INTERFACE tq_support_${u})
  endforeach()
endfunction()

# One test program per folder holding *_test.cc, named <subsystem>_<package>_test, linked to
# the subsystem's library and the test doubles; CTest names are <subsystem>.<package>.<Suite>.<Test>.
function(tq_package_tests)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_test.cc
       ${PROJECT_SOURCE_DIR}/tests/support/*_test.cc ${PROJECT_SOURCE_DIR}/tests/e2e/*_test.cc)
  set(dirs)
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  add_custom_target(tsan_tests)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${d})
    string(REGEX REPLACE "^src/" "" short ${rel})
    string(REGEX REPLACE "^tests/" "" short ${short})
    string(REPLACE "/" "_" target ${short})
    string(REPLACE "/" "." prefix ${short})
    string(REGEX MATCH "^[^/]+" top ${short})
    set(target ${target}_test)
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*_test.cc)
    add_executable(${target} ${srcs})
    target_compile_options(${target} PRIVATE ${TQ_WARNINGS} ${TQ_TEST_COMPILE_OPTIONS})
    target_compile_definitions(${target} PRIVATE TQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                               TQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(lib tq_agent)
    if(TARGET tq_${top})
      set(lib tq_${top})
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${lib} GTest::gmock_main)
    tq_support_units_included(used ${srcs})
    foreach(u ${used})
      if(TARGET tq_support_${u})
        target_link_libraries(${target} PRIVATE tq_support_${u})
      endif()
    endforeach()
    set(label ${top})  # one label ("kit" or "kit_tsan"): ctest -L takes a regex
    foreach(ts ${TQ_TSAN_DIRS})
      if(rel STREQUAL ts OR rel MATCHES "^${ts}/")
        set(label ${top}_tsan)
        add_dependencies(tsan_tests ${target})
      endif()
    endforeach()
    gtest_discover_tests(${target} TEST_PREFIX "${prefix}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
  endforeach()
endfunction()
