# One static library per subsystem (src/<subsystem>/, packages in sub-folders), tests beside the
# code (*_test.cc, one test program per package), fuzz targets (*_fuzz.cc) built by scripts/fuzz.

set(TQ_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# Test programs in these folders also run under TSan (scripts/test).
set(TQ_TSAN_DIRS src/kit src/foundation/polytick src/transport/checkin src/runtime/robust)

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

# tests/support -> tq_testsupport: protocol doubles used by tests, tools and the demo.
function(tq_test_support)
  tq_sources(srcs ${PROJECT_SOURCE_DIR}/tests/support)
  if(srcs)
    add_library(tq_testsupport STATIC ${srcs})
    target_compile_options(tq_testsupport PRIVATE ${TQ_WARNINGS})
  else()
    add_library(tq_testsupport INTERFACE)
  endif()
  target_include_directories(tq_testsupport INTERFACE ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  if(srcs)
    target_include_directories(tq_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/src
                               ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(tq_testsupport PUBLIC tq_kit ${TQ_EXTERNAL_testsupport})
  else()
    target_link_libraries(tq_testsupport INTERFACE tq_kit)
  endif()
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
    target_compile_options(${target} PRIVATE ${TQ_WARNINGS})
    target_compile_definitions(${target} PRIVATE TQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                               TQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(lib tq_agent)
    if(TARGET tq_${top})
      set(lib tq_${top})
    endif()
    target_link_libraries(${target} PRIVATE ${lib} tq_testsupport GTest::gmock_main)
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
