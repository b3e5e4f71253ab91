# The embedded asset table: a build-time tool compresses every file of www/ and writes the
# table's C++ source, rebuilt whenever a page file changes.
add_executable(asset_table_gen tools/asset_table_gen.cpp)
target_link_libraries(asset_table_gen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE QUORVEL_WWW_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/www/*)
set(QUORVEL_ASSET_TABLE_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
    OUTPUT ${QUORVEL_ASSET_TABLE_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND asset_table_gen ${CMAKE_SOURCE_DIR}/www ${QUORVEL_ASSET_TABLE_SOURCE}
    DEPENDS asset_table_gen ${QUORVEL_WWW_FILES}
    COMMENT "Embedding www/"
    VERBATIM)
set(QUORVEL_GENERATED_SOURCES ${QUORVEL_ASSET_TABLE_SOURCE})
