# Build settings and small helpers shared by every folder.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Linking a hundred test programs is a large part of a build: gold links them in about half the
# time the default linker takes.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold HALVERN_LINKER_GOLD)
if(HALVERN_LINKER_GOLD)
    add_link_options(-fuse-ld=gold)
endif()
if(HALVERN_WERROR)
    add_compile_options(-Werror)
endif()

if(HALVERN_TSAN AND (HALVERN_SANITIZE OR HALVERN_FUZZ))
    message(FATAL_ERROR "HALVERN_TSAN cannot be combined with HALVERN_SANITIZE or HALVERN_FUZZ")
endif()

if(HALVERN_FUZZ)
    # Coverage for libFuzzer in every library the fuzz targets link.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
elseif(HALVERN_SANITIZE)
    # Without the dynamic-type check: it needs a pipe of its own whenever a type falls out of its small
    # cache, so in a process out of descriptors (which the listener tests bring about on purpose) it
    # reports a fault that is not there and ends the process.
    # Line tables and function names only (-g1): what the sanitizers' reports show, at about three
    # quarters of the compile time of full debugging information and far smaller objects to link.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer -O1 -g1)
    add_link_options(-fsanitize=address,undefined)
elseif(HALVERN_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
    add_link_options(-fsanitize=thread)
endif()

# The tests of code that runs on several threads at once. The ThreadSanitizer build builds only
# these (target halvern_thread_tests) and runs them by their label, "threads".
set(HALVERN_THREAD_TESTS halvern_dispatch_tests halvern_paths_tests halvern_xpc_tests halvern_provider_tests
    halvern_helper_tests halvern_netfilter_tests)

# halvern_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# A static library whose headers are included by their path from the repository root.
function(halvern_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# halvern_tests(<name> SOURCES ... [LIBRARIES ...])
# A GoogleTest executable whose tests CTest discovers when it runs them.
function(halvern_tests name)
    if(NOT HALVERN_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
    if(NOT HALVERN_TSAN)
        # Each test suite runs in a process of its own, and a position-independent test program
        # spends much of its start relocating itself (hundreds of thousands of relocations under
        # AddressSanitizer). The programs under test stay position-independent.
        target_link_options(${name} PRIVATE -no-pie)
    endif()
    set(labels)
    if(name IN_LIST HALVERN_THREAD_TESTS)
        set(labels LABELS threads)
    endif()
    halvern_add_tests(${name} PROPERTIES ENVIRONMENT "HALVERN_BUILD_DIR=${PROJECT_BINARY_DIR}" ${labels})
endfunction()

# Test programs whose every case needs a process of its own: their cases each enter a network namespace
# of their own, which the process keeps, along with every thread it started there.
set(HALVERN_ISOLATED_TESTS halvern_kernel_host_tests halvern_kernel_host_desktop_tests
    halvern_kernel_file_identity_tests halvern_kernel_ordinary_datagram_tests)

# halvern_add_tests(<program> [PROPERTIES <name> <value>...])
# Registers a GoogleTest program's tests with CTest, listed when CTest runs them: one entry per test
# suite, whose cases run one after another in one process, or one per case for the programs in
# HALVERN_ISOLATED_TESTS (see cmake/TestSuites.cmake). Most of a short test's time is the start of its
# sanitized process.
function(halvern_add_tests name)
    cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
    set(isolated)
    if(name IN_LIST HALVERN_ISOLATED_TESTS)
        set(isolated ISOLATED)
    endif()
    set(properties)
    foreach(word IN LISTS ARG_PROPERTIES)
        string(APPEND properties " [==[${word}]==]")
    endforeach()
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"include([==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==])
halvern_add_test_suites(NAME ${name} PROGRAM [==[$<TARGET_FILE:${name}>]==] ${isolated}
    LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake]==]
    LAUNCHER $<TARGET_PROPERTY:${name},CROSSCOMPILING_EMULATOR>
    PROPERTIES${properties})
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# halvern_qt_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# A library of the application: Qt's meta-object compiler runs on its sources.
function(halvern_qt_library name)
    halvern_library(${name} ${ARGN})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
endfunction()

# Where an installation puts its programs: the app, the helper and the extension side by side in one folder
# (the app finds the other two beside itself), the app linked into the folder of commands.
include(GNUInstallDirs)
set(HALVERN_PROGRAM_DESTINATION libexec/halvern)
set(HALVERN_PROGRAM_FOLDER ${CMAKE_INSTALL_PREFIX}/${HALVERN_PROGRAM_DESTINATION})
# The folder of the installation's systemd units, as systemd's own build names it (systemd.pc), with Debian's as
# the fallback.
pkg_get_variable(HALVERN_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
if(NOT HALVERN_SYSTEMD_UNIT_DIR)
    set(HALVERN_SYSTEMD_UNIT_DIR /lib/systemd/system)
endif()

# halvern_install_program(<target> <destination>)
# Installs a program of an installed build (HALVERN_INSTALLED) and lists it for the package, which signs
# every listed program with the package's key once it is installed (packaging/CMakeLists.txt writes the
# list). A development build installs nothing: its programs are signed with the development key.
function(halvern_install_program target destination)
    if(NOT HALVERN_INSTALLED)
        return()
    endif()
    install(TARGETS ${target} RUNTIME DESTINATION ${destination})
    set_property(GLOBAL APPEND PROPERTY HALVERN_INSTALLED_PROGRAMS ${target})
    set_property(TARGET ${target} PROPERTY HALVERN_INSTALL_DESTINATION ${destination})
endfunction()
