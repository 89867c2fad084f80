# Fuzz programs: with TQ_BUILD_FUZZ, every src/<subsystem>/**/<name>_fuzz.cc becomes a libFuzzer
# program <subsystem>_<name>_fuzz (e.g. foundation_digest_fuzz). scripts/fuzz configures such a
# build with clang and TQ_SANITIZE=address and runs the programs; code is compiled with coverage
# instrumentation and libstdc++'s bounds checks on spans, strings and string views.
#
# A program is built from its fuzz source, the other sources of its package folder (tests,
# benchmarks and fuzz sources excluded) and the extra sources listed below, linked to the kit and
# the subsystem's outside libraries. It does not link the whole subsystem library: clang 14 with
# libstdc++ 12 cannot build all of it (std::source_location is missing, and explicit
# instantiations of templates with constrained members fail), and a fuzz build should only need
# the code under test to compile with clang.
option(TQ_BUILD_FUZZ "build the libFuzzer programs of src/**/*_fuzz.cc (clang only)" OFF)

# Sources from other packages that a fuzz program needs, relative to src/.
set(TQ_FUZZ_EXTRA_foundation_digest_fuzz foundation/config/value.cc foundation/config/strconv.cc)
set(TQ_FUZZ_EXTRA_query_shell_reader_fuzz query/bsonv/arena.cc query/bsonv/document.cc query/bsonv/bson.cc
    query/iso8601/iso8601.cc)
set(TQ_FUZZ_EXTRA_query_parsebson_fuzz query/bsonv/arena.cc query/bsonv/bson.cc
    query/bsonv/document.cc query/bsonv/write.cc)
set(TQ_FUZZ_EXTRA_query_logline_fuzz query/slowlog/shell/reader.cc query/bsonv/arena.cc
    query/bsonv/bson.cc query/bsonv/document.cc query/bsonv/json.cc query/bsonv/write.cc
    query/iso8601/iso8601.cc query/connection/tracker.cc foundation/lru/list.cc
    query/parsebson/checks.cc query/parsebson/digestlevel.cc query/parsebson/logging.cc
    query/parsebson/methods.cc query/parsebson/mongodigest.cc query/parsebson/parsebson.cc
    query/queryevent/queryevent.cc foundation/ident/ident.cc foundation/ident/md5.cc
    foundation/digest/digest.cc foundation/digest/pass.cc foundation/digest/scan.cc
    foundation/digest/settings.cc foundation/digest/strip.cc foundation/config/value.cc
    foundation/config/strconv.cc)
# Outside libraries a fuzz program needs beyond its subsystem's.
set(TQ_FUZZ_LIBS_query_logline_fuzz OpenSSL::Crypto ZLIB::ZLIB PkgConfig::RE2)

if(TQ_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TQ_BUILD_FUZZ needs clang (scripts/fuzz sets it up)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link -D_GLIBCXX_ASSERTIONS)

  function(tq_fuzz_targets)
    file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_fuzz.cc)
    add_custom_target(fuzz_targets)
    foreach(f ${fuzzers})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${f})
      string(REGEX MATCH "^[^/]+" top ${rel})
      get_filename_component(stem ${f} NAME_WE)
      get_filename_component(dir ${f} DIRECTORY)
      set(target ${top}_${stem})
      file(GLOB srcs ${dir}/*.cc ${dir}/*.c)
      list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cc$")
      foreach(extra ${TQ_FUZZ_EXTRA_${target}})
        list(APPEND srcs ${PROJECT_SOURCE_DIR}/src/${extra})
      endforeach()
      add_executable(${target} ${f} ${srcs})
      target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
      target_compile_options(${target} PRIVATE ${TQ_WARNINGS} -fsanitize=fuzzer)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${target} PRIVATE tq_kit ${TQ_EXTERNAL_${top}} ${TQ_FUZZ_LIBS_${target}})
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
      add_dependencies(fuzz_targets ${target})
    endforeach()
  endfunction()
  # The kit and the subsystems' outside libraries are defined further down the top-level file.
  cmake_language(DEFER CALL tq_fuzz_targets)
endif()
