# The program as the desktop knows it. Its icons are compiled into the window layer, where the
# icon theme finds them by the application identifier; `cmake --install` puts the program, its
# desktop entry and the same icons (hicolor theme) where a desktop's launcher looks.
if(NOT TARGET quorvel_gui OR NOT TARGET quorvel)
    return()
endif()
include(GNUInstallDirs)

# The application identifier of the app context: the desktop entry's name, the icon's name and
# the window class all have to be this.
set(QUORVEL_APP_ID "com.quorvel.desktop")
# The images of the pages' root that make the icon, by their square size.
set(QUORVEL_ICON_SIZES 16 48 128)

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
set(QUORVEL_ICONS_XML ${CMAKE_BINARY_DIR}/generated/program_icons.gresource.xml)
set(QUORVEL_ICONS_SOURCE ${CMAKE_BINARY_DIR}/generated/program_icons.cpp)
set(QUORVEL_ICON_FILES "")
set(QUORVEL_ICON_ENTRIES "")
foreach(size IN LISTS QUORVEL_ICON_SIZES)
    list(APPEND QUORVEL_ICON_FILES ${CMAKE_SOURCE_DIR}/www/icon${size}.png)
    string(APPEND QUORVEL_ICON_ENTRIES
        "    <file alias=\"${size}x${size}/apps/${QUORVEL_APP_ID}.png\">icon${size}.png</file>\n")
endforeach()
file(CONFIGURE OUTPUT ${QUORVEL_ICONS_XML} CONTENT [[
<?xml version="1.0" encoding="UTF-8"?>
<gresources>
  <gresource prefix="/quorvel/icons">
@QUORVEL_ICON_ENTRIES@  </gresource>
</gresources>
]] @ONLY)
# The generated source is plain C that also compiles as C++; built as C++ so no second
# compiler is needed.
add_custom_command(
    OUTPUT ${QUORVEL_ICONS_SOURCE}
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir ${CMAKE_SOURCE_DIR}/www --generate-source
            --c-name quorvel_icons --manual-register --target ${QUORVEL_ICONS_SOURCE}
            ${QUORVEL_ICONS_XML}
    DEPENDS ${QUORVEL_ICONS_XML} ${QUORVEL_ICON_FILES}
    COMMENT "Compiling the program's icons"
    VERBATIM)
set_source_files_properties(${QUORVEL_ICONS_SOURCE} PROPERTIES COMPILE_OPTIONS -w)
target_sources(quorvel_gui PRIVATE ${QUORVEL_ICONS_SOURCE})

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/linux/${QUORVEL_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size IN LISTS QUORVEL_ICON_SIZES)
    install(FILES www/icon${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${QUORVEL_APP_ID}.png)
endforeach()

if(QUORVEL_TESTS)
    add_test(NAME desktop_install
        COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                -DPREFIX=${CMAKE_BINARY_DIR}/install-check -DAPP_ID=${QUORVEL_APP_ID}
                "-DICON_SIZES=${QUORVEL_ICON_SIZES}" -P ${CMAKE_SOURCE_DIR}/cmake/check_install.cmake)
endif()
