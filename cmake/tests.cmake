find_package(GTest REQUIRED)
include(GoogleTest)

# One test program per file of tests/native; each room's tests live in their own file.
file(GLOB QUORVEL_TEST_SOURCES CONFIGURE_DEPENDS tests/native/*_test.cpp)
file(GLOB QUORVEL_TEST_HELPERS CONFIGURE_DEPENDS tests/native/support/*.cpp)
if(QUORVEL_TEST_HELPERS)
    add_library(quorvel_test_support STATIC ${QUORVEL_TEST_HELPERS})
    target_link_libraries(quorvel_test_support PUBLIC quorvel_platform GTest::gtest)
    target_include_directories(quorvel_test_support PUBLIC tests/native)
endif()
foreach(src ${QUORVEL_TEST_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE quorvel_platform GTest::gmock GTest::gtest_main)
    if(QUORVEL_TEST_HELPERS)
        target_link_libraries(${name} PRIVATE quorvel_test_support)
    endif()
    target_include_directories(${name} PRIVATE tests/native)
    target_compile_definitions(${name} PRIVATE
        QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS native)
endforeach()

# Test servers and drivers (command host, fake Google helpers): tests/support/<name>/*.cpp -> <name>.
file(GLOB QUORVEL_SUPPORT_DIRS CONFIGURE_DEPENDS LIST_DIRECTORIES true tests/support/*)
foreach(dir ${QUORVEL_SUPPORT_DIRS})
    if(EXISTS ${dir}/CMakeLists.txt)
        # A helper with its own build rules (other libraries than the program's).
        add_subdirectory(${dir})
    elseif(IS_DIRECTORY ${dir})
        file(GLOB support_sources ${dir}/*.cpp)
        if(support_sources)
            get_filename_component(name ${dir} NAME)
            add_executable(${name} ${support_sources})
            target_link_libraries(${name} PRIVATE quorvel_platform)
        endif()
    endif()
endforeach()

find_package(benchmark QUIET)
if(benchmark_FOUND)
    file(GLOB QUORVEL_BENCH_SOURCES CONFIGURE_DEPENDS bench/*_bench.cpp)
    foreach(src ${QUORVEL_BENCH_SOURCES})
        get_filename_component(name ${src} NAME_WE)
        add_executable(${name} ${src})
        target_link_libraries(${name} PRIVATE quorvel_platform benchmark::benchmark)
        if(QUORVEL_TEST_HELPERS)
            # Benchmarks against the fake Google start it with the tests' helpers.
            target_link_libraries(${name} PRIVATE quorvel_test_support)
        endif()
        target_compile_definitions(${name} PRIVATE QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    endforeach()
endif()

if(QUORVEL_FUZZ)
    # libFuzzer targets: fuzz/NAME_fuzz.cpp -> NAME_fuzz, built with clang (scripts/fuzz.sh).
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QUORVEL_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-16")
    endif()
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
        # clang 16 has conditionally trivial special members but does not announce them, so
        # libstdc++ 12 would hide std::expected.
        target_compile_options(quorvel_core PUBLIC -U__cpp_concepts -D__cpp_concepts=202002L)
    endif()
    # Coverage feedback from our own code, not only from the fuzz target's file.
    target_compile_options(quorvel_core PRIVATE -fsanitize=fuzzer-no-link)
    target_compile_options(quorvel_platform PRIVATE -fsanitize=fuzzer-no-link)
    file(GLOB QUORVEL_FUZZ_SOURCES CONFIGURE_DEPENDS fuzz/*_fuzz.cpp)
    foreach(src ${QUORVEL_FUZZ_SOURCES})
        get_filename_component(name ${src} NAME_WE)
        add_executable(${name} ${src})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${name} PRIVATE quorvel_platform)
        if(QUORVEL_TEST_HELPERS)
            # Reference implementations the targets compare against live with the test helpers.
            target_link_libraries(${name} PRIVATE quorvel_test_support)
        endif()
    endforeach()
endif()

# The verdicts of scripts/test-skips.py, which decides whether a CI tier passes. Nothing of the
# build is in it, so the sanitizer build leaves it to the plain one. The python3 of PATH, as
# scripts/test.sh runs the script: the build folder serves both CI passes, user and root.
if(NOT QUORVEL_SANITIZE)
    add_test(NAME test_skips_script
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/scripts/test_skips_test.py)
    set_tests_properties(test_skips_script PROPERTIES
        LABELS script SKIP_RETURN_CODE 77 ENVIRONMENT "CTEST=${CMAKE_CTEST_COMMAND}")
endif()
