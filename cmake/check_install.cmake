# Installs the build into a fresh prefix and checks that a desktop's launcher would find the
# program: the executable, the desktop entry that names it, its icon and its window class, and
# each icon of the hicolor theme at the size its folder says.
#   cmake -DBUILD_DIR=… -DPREFIX=… -DAPP_ID=… -DICON_SIZES="16;48" -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(failures "")
macro(fail text)
    string(APPEND failures "\n  ${text}")
endmacro()

if(NOT EXISTS ${PREFIX}/bin/quorvel)
    fail("bin/quorvel is missing")
endif()

set(entry ${PREFIX}/share/applications/${APP_ID}.desktop)
if(NOT EXISTS ${entry})
    fail("share/applications/${APP_ID}.desktop is missing")
else()
    file(STRINGS ${entry} lines)
    foreach(expected "[Desktop Entry]" "Type=Application" "Name=Quorvel" "Exec=quorvel"
            "Icon=${APP_ID}" "StartupWMClass=${APP_ID}" "Categories=Office;")
        if(NOT expected IN_LIST lines)
            fail("the desktop entry lacks the line ${expected}")
        endif()
    endforeach()
    find_program(VALIDATE desktop-file-validate)
    if(VALIDATE)
        execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE status
            OUTPUT_VARIABLE said ERROR_VARIABLE said)
        if(NOT status EQUAL 0 OR NOT said STREQUAL "")
            fail("desktop-file-validate: ${said}")
        endif()
    endif()
endif()

foreach(size IN LISTS ICON_SIZES)
    set(icon ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
    if(NOT EXISTS ${icon})
        fail("the ${size}x${size} icon is missing")
        continue()
    endif()
    # PNG signature, then the IHDR chunk: width and height as 32-bit big-endian numbers.
    file(READ ${icon} head HEX LIMIT 24)
    string(SUBSTRING "${head}" 0 16 signature)
    string(SUBSTRING "${head}" 32 8 width)
    string(SUBSTRING "${head}" 40 8 height)
    math(EXPR width "0x${width}")
    math(EXPR height "0x${height}")
    if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
        fail("the ${size}x${size} icon is not a ${size} x ${size} PNG (${width} x ${height})")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "install into ${PREFIX}:${failures}")
endif()
file(REMOVE_RECURSE ${PREFIX})
