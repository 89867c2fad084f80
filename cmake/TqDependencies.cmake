# Every outside library comes from a Debian package installed by scripts/setup.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(simdjson REQUIRED)
find_package(mongoc-1.0 REQUIRED)
find_package(bson-1.0 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(TQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TQ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Stack traces with function names and source lines: Boost.Stacktrace over gcc's libbacktrace.
find_library(TQ_BOOST_STACKTRACE_BACKTRACE boost_stacktrace_backtrace REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE TQ_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${TQ_LIBBACKTRACE}")
  execute_process(COMMAND gcc -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE TQ_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
get_filename_component(TQ_LIBBACKTRACE_DIR "${TQ_LIBBACKTRACE}" DIRECTORY)
add_library(tq_stacktrace INTERFACE)
target_compile_definitions(tq_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
target_include_directories(tq_stacktrace SYSTEM INTERFACE "${TQ_LIBBACKTRACE_DIR}/include")
target_link_libraries(tq_stacktrace INTERFACE Boost::headers ${TQ_BOOST_STACKTRACE_BACKTRACE}
                      "${TQ_LIBBACKTRACE}" ${CMAKE_DL_LIBS})

# Boost.Asio and Boost.Beast with their compiled parts in one library of their own (most of a
# file's compile time otherwise goes to their inline implementation). Everything that includes
# them links tq_asio, so every user sees the same definitions.
add_library(tq_asio STATIC ${PROJECT_SOURCE_DIR}/src/extern/asio.cc)
target_compile_definitions(tq_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION
                           BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(tq_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Outside libraries per subsystem (a subsystem also sees those of the ones below it).
set(TQ_EXTERNAL_kit Threads::Threads fmt::fmt nlohmann_json::nlohmann_json tq_stacktrace)
set(TQ_EXTERNAL_foundation OpenSSL::Crypto PkgConfig::RE2 LibLZMA::LibLZMA ZLIB::ZLIB
    mongo::bson_shared)
set(TQ_EXTERNAL_transport tq_asio OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
set(TQ_EXTERNAL_runtime)
# CPU and heap profiles of the agent (option profiling) come from gperftools, loaded only when
# asked for (src/runtime/prof/gperftools.cc): nothing links them. Sanitizer builds bring their own
# malloc, so there the profiler reports those kinds unavailable.
option(TQ_GPERFTOOLS "profile the agent with gperftools (not in sanitizer builds)" ON)
if(TQ_GPERFTOOLS AND TQ_SANITIZE STREQUAL "")
  pkg_check_modules(GPERFTOOLS REQUIRED libprofiler)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
  add_library(tq_gperftools INTERFACE)
  target_compile_definitions(tq_gperftools INTERFACE TQ_HAVE_GPERFTOOLS=1)
  target_link_libraries(tq_gperftools INTERFACE ${CMAKE_DL_LIBS})
  list(APPEND TQ_EXTERNAL_runtime tq_gperftools)
endif()
set(TQ_EXTERNAL_mongo mongo::mongoc_shared mongo::bson_shared)
set(TQ_EXTERNAL_query simdjson::simdjson)
set(TQ_EXTERNAL_agent)
# The test doubles speak the real protocols on their own, without the agent's code above the kit.
set(TQ_EXTERNAL_testsupport tq_asio OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
    mongo::bson_shared)
