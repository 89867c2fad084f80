# The built-in root certificates of the service transport (option override-os-certs): the
# certificates of the machine's CA package, turned at build time into a C++ source that is
# compiled into tq_transport. Included from CMakeLists.txt after the subsystems; also runs as a
# script (cmake -P) to write that source.
#
#   TQ_CA_BUNDLE_SOURCE  PEM bundle to take the certificates from (Debian: ca-certificates)

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DIN=<pem bundle> -DOUT=<c++ source> -P TqCaBundle.cmake
  file(READ "${IN}" text)
  string(REPLACE "\r" "" text "${text}")
  # Only the certificate blocks: comments and other blocks between them are left out.
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----"
         certs "${text}")
  list(LENGTH certs count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${IN} holds no PEM certificate")
  endif()
  set(body "")
  foreach(cert IN LISTS certs)
    string(REPLACE "\n" ";" lines "${cert}")
    foreach(line IN LISTS lines)
      string(APPEND body "    \"${line}\\n\"\n")
    endforeach()
  endforeach()
  file(WRITE "${OUT}.tmp"
       "// Generated at build time from ${IN} (${count} certificates). Do not edit.\n"
       "#include <cstddef>\n\n"
       "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
       "namespace tq::xnet::internal {\n\n"
       "extern const char kBuiltinRootsPem[];\n"
       "extern const size_t kBuiltinRootsPemSize;\n\n"
       "const char kBuiltinRootsPem[] =\n${body};\n"
       "const size_t kBuiltinRootsPemSize = sizeof(kBuiltinRootsPem) - 1;\n\n"
       "}  // namespace tq::xnet::internal\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(TQ_CA_BUNDLE_SOURCE "/etc/ssl/certs/ca-certificates.crt"
    CACHE FILEPATH "PEM bundle of public root certificates built into the agent")
if(NOT EXISTS "${TQ_CA_BUNDLE_SOURCE}")
  message(FATAL_ERROR "CA bundle ${TQ_CA_BUNDLE_SOURCE} not found: install the CA certificates "
                      "package (scripts/setup) or set TQ_CA_BUNDLE_SOURCE")
endif()

get_target_property(tq_transport_type tq_transport TYPE)
if(tq_transport_type STREQUAL "STATIC_LIBRARY")
  set(tq_ca_bundle_cc ${PROJECT_BINARY_DIR}/generated/transport/xnet/builtin_roots.cc)
  add_custom_command(
    OUTPUT ${tq_ca_bundle_cc}
    COMMAND ${CMAKE_COMMAND} -DIN=${TQ_CA_BUNDLE_SOURCE} -DOUT=${tq_ca_bundle_cc} -P
            ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${TQ_CA_BUNDLE_SOURCE} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Generating the built-in root certificates from ${TQ_CA_BUNDLE_SOURCE}"
    VERBATIM)
  target_sources(tq_transport PRIVATE ${tq_ca_bundle_cc})
endif()
