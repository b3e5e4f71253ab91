# The HTTPS client's trusted roots, compiled in from the system's CA bundle at build time.
# Included from CMakeLists.txt (defines the generated source) and run with -P (writes it).
if(CMAKE_SCRIPT_MODE_FILE)
    file(READ "${BUNDLE}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    file(WRITE "${OUTPUT}.new"
        "// Generated from ${BUNDLE}; do not edit.\n"
        "#include <cstddef>\n"
        "namespace quorvel {\n"
        "extern const unsigned char builtin_ca_bundle[];\n"
        "extern const std::size_t builtin_ca_bundle_size;\n"
        "const unsigned char builtin_ca_bundle[] = {${bytes}0x00};\n"
        "const std::size_t builtin_ca_bundle_size = ${size};\n"
        "} // namespace quorvel\n")
    file(RENAME "${OUTPUT}.new" "${OUTPUT}")
    return()
endif()

set(QUORVEL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the trusted roots compiled into the HTTPS client")
set(QUORVEL_CA_BUNDLE_SOURCE "${CMAKE_BINARY_DIR}/generated/ca_bundle.cpp")
add_custom_command(
    OUTPUT "${QUORVEL_CA_BUNDLE_SOURCE}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=${QUORVEL_CA_BUNDLE} -DOUTPUT=${QUORVEL_CA_BUNDLE_SOURCE}
            -P "${CMAKE_CURRENT_LIST_FILE}"
    DEPENDS "${QUORVEL_CA_BUNDLE}" "${CMAKE_CURRENT_LIST_FILE}"
    COMMENT "Embedding the trusted root certificates"
    VERBATIM)
target_sources(quorvel_platform PRIVATE "${QUORVEL_CA_BUNDLE_SOURCE}")
