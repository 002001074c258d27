# Run by CTest, not by the configuration: registers the tests of one GoogleTest program, one CTest entry
# per test suite, whose cases then share one process (most of a short test's time is the start of its
# sanitized process). A program whose cases each need a process of their own (ISOLATED) gets one entry
# per case instead. The list is made again only when the program is newer than it.
#
# halvern_add_test_suites(PROGRAM <file> LIST <file> NAME <target> [ISOLATED] [LAUNCHER <command>...]
#                         [PROPERTIES <name> <value>...])

function(halvern_add_test_suites)
    cmake_parse_arguments(ARG "ISOLATED" "PROGRAM;LIST;NAME" "LAUNCHER;PROPERTIES" ${ARGN})
    if(NOT EXISTS "${ARG_PROGRAM}")
        # Not built: an entry that fails says so, rather than tests that silently went missing.
        add_test("${ARG_NAME}_NOT_BUILT" "${ARG_NAME}_NOT_BUILT")
        return()
    endif()
    if(NOT EXISTS "${ARG_LIST}" OR "${ARG_PROGRAM}" IS_NEWER_THAN "${ARG_LIST}")
        halvern_list_test_suites()
    endif()
    include("${ARG_LIST}")
    if(tests AND ARG_PROPERTIES)
        set_tests_properties(${tests} PROPERTIES ${ARG_PROPERTIES})
    endif()
endfunction()

# Writes the LIST file: an add_test call per suite (or per case) and `tests`, their names.
macro(halvern_list_test_suites)
    execute_process(COMMAND ${ARG_LAUNCHER} "${ARG_PROGRAM}" --gtest_list_tests
                    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed TIMEOUT 120)
    set(script "set(tests)\n")
    if(NOT listed EQUAL 0)
        # An entry that runs the program as it is, so that CTest reports why it cannot list its tests.
        string(APPEND script "add_test([==[${ARG_NAME}]==] ${ARG_LAUNCHER} [==[${ARG_PROGRAM}]==])\n"
                             "list(APPEND tests [==[${ARG_NAME}]==])\n")
    else()
        string(REPLACE ";" "\\;" listing "${listing}")
        string(REPLACE "\n" ";" lines "${listing}")
        set(suite "")
        foreach(line IN LISTS lines)
            # "Suite." or "Prefix/Suite/0.  # TypeParam = ..." starts a suite; "  Case" (with a comment for
            # a value parameter) names one of its cases. Anything else is what the program printed first.
            string(REGEX REPLACE "  +#.*$" "" line "${line}")
            if(line MATCHES "^([^ ]+)\\.$")
                set(suite "${CMAKE_MATCH_1}")
                if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
                    set(suite "")
                elseif(NOT ARG_ISOLATED)
                    halvern_append_test("${suite}" "${suite}.*")
                endif()
            elseif(ARG_ISOLATED AND NOT suite STREQUAL "" AND line MATCHES "^  ([^ ]+)$")
                set(case "${suite}.${CMAKE_MATCH_1}")
                if(NOT case MATCHES "\\.DISABLED_")
                    halvern_append_test("${case}" "${case}")
                endif()
            endif()
        endforeach()
    endif()
    file(WRITE "${ARG_LIST}" "${script}")
endmacro()

macro(halvern_append_test test filter)
    string(APPEND script "add_test([==[${test}]==] ${ARG_LAUNCHER} [==[${ARG_PROGRAM}]==] "
                         "[==[--gtest_filter=${filter}]==])\n"
                         "list(APPEND tests [==[${test}]==])\n")
endmacro()
