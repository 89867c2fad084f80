# Fuzz programs: every src/<subsystem>/**/<name>_fuzz.cc defines LLVMFuzzerTestOneInput and is
# built twice.
#
# In test builds (TQ_BUILD_TESTS) it becomes the ordinary program <subsystem>_<name>_fuzz (e.g.
# foundation_digest_fuzz), compiled with the build's compiler and sanitizers, linked to its
# subsystem's library and to tests/fuzz/corpus_main.cc, which feeds it every file of the seed
# folder <package>/testdata/<name>_fuzz/ (seeds and saved crashers, crash-*). CTest runs it as
# fuzz.<program>, so a fuzz program that no longer builds, or an input that once crashed it and
# crashes it again, fails the tests.
#
# With TQ_BUILD_FUZZ (scripts/fuzz, or the fuzz step of scripts/test, with clang) it becomes a
# libFuzzer program in build/fuzz/fuzz/. Code is compiled with coverage instrumentation and
# libstdc++'s bounds checks on spans, strings and string views. The fuzz build compiles none of
# the subsystem libraries beyond the kit: the fuzz programs link one library of the sources they
# need, which are every source of the fuzz programs' own package folders and those named in
# TQ_FUZZ_SOURCES below (folders, for all their sources, or single files), less those in
# TQ_FUZZ_LEAVE_OUT, so that it stays a fraction of a full build. A fuzz program that needs code
# from another package names the package (or file) there; the fuzz step of scripts/test fails on
# a missing one.
option(TQ_BUILD_FUZZ "build the libFuzzer programs of src/**/*_fuzz.cc (clang only)" OFF)

# Sources that the fuzz programs need beyond their own packages, relative to src/.
set(TQ_FUZZ_SOURCES
    foundation/common/dbstatus.cc foundation/config/address.cc foundation/config/value.cc foundation/config/strconv.cc
    foundation/digest foundation/ident foundation/log foundation/lru foundation/pretty
    foundation/sketch foundation/stats/ewma.cc foundation/telemetry foundation/ts foundation/uuid
    foundation/version
    mongo/cmd mongo/variables
    query/bsonv query/connection/tracker.cc query/iso8601 query/parsebson query/queryevent
    query/slowlog/shell
    runtime/action runtime/dbagent)
# Sources of those folders and of the fuzz programs' own that no fuzz program links: left out, as
# they would only be compiled.
set(TQ_FUZZ_LEAVE_OUT
    foundation/log/capture.cc foundation/sketch/lastseen32.cc foundation/sketch/setbyte.cc
    mongo/size/size.cc mongo/status/poller.cc mongo/variables/poller.cc mongo/variables/readers.cc
    mongo/variables/serverinfo.cc query/slowlog/log_events.cc runtime/dbconn/bindings.cc
    runtime/dbconn/connect.cc runtime/dbconn/endpoints.cc runtime/dbconn/password.cc
    runtime/sniffer/link.cc transport/xnet/bind.cc)

# The fuzz sources, as `out_files`, and their program names, as `out_names`.
function(tq_fuzz_sources out_files out_names)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_fuzz.cc)
  set(names)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${f})
    string(REGEX MATCH "^[^/]+" top ${rel})
    get_filename_component(stem ${f} NAME_WE)
    list(APPEND names ${top}_${stem})
  endforeach()
  set(${out_files} ${files} PARENT_SCOPE)
  set(${out_names} ${names} PARENT_SCOPE)
endfunction()

# The ordinary programs and their tests over the seed folders.
function(tq_fuzz_corpus_tests)
  tq_fuzz_sources(files names)
  # FuzzedDataProvider.h is a header of its own, shipped with clang's fuzzing run-time; it is
  # copied into a folder of the build, as clang's folder also holds clang's own C headers.
  find_file(TQ_FUZZED_DATA_PROVIDER FuzzedDataProvider.h
            PATHS /usr/lib/llvm-16/lib/clang/16/include/fuzzer NO_DEFAULT_PATH)
  if(NOT TQ_FUZZED_DATA_PROVIDER)
    message(FATAL_ERROR "fuzzer/FuzzedDataProvider.h not found (Debian package libclang-rt-16-dev, "
                        "installed by scripts/setup)")
  endif()
  configure_file(${TQ_FUZZED_DATA_PROVIDER}
                 ${PROJECT_BINARY_DIR}/fuzz_include/fuzzer/FuzzedDataProvider.h COPYONLY)
  add_library(tq_fuzz_corpus_main STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus_main.cc)
  target_compile_options(tq_fuzz_corpus_main PRIVATE ${TQ_WARNINGS} ${TQ_TEST_COMPILE_OPTIONS})
  foreach(f name IN ZIP_LISTS files names)
    string(REGEX MATCH "^[^_]+" top ${name})
    get_filename_component(stem ${f} NAME_WE)
    get_filename_component(dir ${f} DIRECTORY)
    add_executable(${name} ${f})
    target_compile_options(${name} PRIVATE ${TQ_WARNINGS} ${TQ_TEST_COMPILE_OPTIONS})
    target_include_directories(${name} SYSTEM PRIVATE ${PROJECT_BINARY_DIR}/fuzz_include)
    target_link_libraries(${name} PRIVATE tq_fuzz_corpus_main tq_${top})
    add_test(NAME fuzz.${name} COMMAND ${name} ${dir}/testdata/${stem})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  endforeach()
endfunction()

if(TQ_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TQ_BUILD_FUZZ needs clang (scripts/fuzz sets it up)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link -D_GLIBCXX_ASSERTIONS)

  function(tq_fuzz_targets)
    tq_fuzz_sources(files names)
    set(srcs)
    set(folders ${TQ_FUZZ_SOURCES})
    foreach(f ${files})
      get_filename_component(dir ${f} DIRECTORY)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
      list(APPEND folders ${rel})
    endforeach()
    foreach(entry ${folders})
      set(path ${PROJECT_SOURCE_DIR}/src/${entry})
      if(IS_DIRECTORY ${path})
        file(GLOB found CONFIGURE_DEPENDS ${path}/*.cc ${path}/*.c)
        list(FILTER found EXCLUDE REGEX "(_test|_fuzz|_bench|_main)\\.cc$")
        list(APPEND srcs ${found})
      elseif(EXISTS ${path})
        list(APPEND srcs ${path})
      else()
        message(FATAL_ERROR "TQ_FUZZ_SOURCES: no src/${entry}")
      endif()
    endforeach()
    # The built-in root certificates (TqCaBundle.cmake) that the transport's set-up refers to.
    list(APPEND srcs ${tq_ca_bundle_cc})
    foreach(f ${TQ_FUZZ_LEAVE_OUT})
      list(REMOVE_ITEM srcs ${PROJECT_SOURCE_DIR}/src/${f})
    endforeach()
    list(REMOVE_DUPLICATES srcs)
    # One library: each source compiled once, and each program links only the objects it uses.
    add_library(tq_fuzz_code STATIC ${srcs})
    target_include_directories(tq_fuzz_code PUBLIC ${PROJECT_SOURCE_DIR}/src)
    # -Wno-unknown-warning-option: clang knows not every warning that a g++ pragma names.
    target_compile_options(tq_fuzz_code PRIVATE ${TQ_WARNINGS} -Wno-unknown-warning-option)
    target_link_libraries(tq_fuzz_code PUBLIC tq_kit ${TQ_EXTERNAL_foundation}
                          ${TQ_EXTERNAL_transport} ${TQ_EXTERNAL_runtime} ${TQ_EXTERNAL_mongo}
                          ${TQ_EXTERNAL_query})

    add_custom_target(fuzz_targets)
    foreach(f name IN ZIP_LISTS files names)
      add_executable(${name} ${f})
      target_compile_options(${name} PRIVATE ${TQ_WARNINGS} -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE tq_fuzz_code)
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
      add_dependencies(fuzz_targets ${name})
    endforeach()
  endfunction()
  # The kit and the subsystems' outside libraries are defined further down the top-level file.
  cmake_language(DEFER CALL tq_fuzz_targets)
endif()
