# Signing of the build's programs.
#
# The build makes one development key pair in the build folder (signing/development.key, mode
# 0600, and signing/development.pub), the first time a program is signed, with the built
# halvern-codesign. Its public half is installed as a developer anchor of the development root under
# each team the build signs for (root/etc/halvern/trust/developer/<TEAM>/development.pub: a developer
# key verifies only signatures of its own team), so that programs run with HALVERN_ROOT=<build>/root
# trust each other. No private key ever leaves the build folder.

set(HALVERN_SIGNING_FOLDER ${CMAKE_BINARY_DIR}/signing)
set(HALVERN_DEVELOPMENT_KEY ${HALVERN_SIGNING_FOLDER}/development.key)
set(HALVERN_DEVELOPMENT_PUBLIC_KEY ${HALVERN_SIGNING_FOLDER}/development.pub)
set(HALVERN_DEVELOPMENT_ROOT ${CMAKE_BINARY_DIR}/root)
set(HALVERN_DEVELOPMENT_ANCHORS ${HALVERN_DEVELOPMENT_ROOT}/etc/halvern/trust/developer)
# halvern_sign(<target> IDENTIFIER <identifier> TEAM <team>)
# Signs the target's output with the development key after every build of it. A developer signature
# without a team is not valid, so the team is required.
function(halvern_sign target)
    cmake_parse_arguments(ARG "" "IDENTIFIER;TEAM" "" ${ARGN})
    if(NOT ARG_IDENTIFIER OR NOT ARG_TEAM)
        message(FATAL_ERROR "halvern_sign(${target}) needs an IDENTIFIER and a TEAM")
    endif()
    # The package signs the installed copy again, as the same identity (halvern_install_program).
    set_target_properties(${target} PROPERTIES
        HALVERN_SIGNING_IDENTIFIER ${ARG_IDENTIFIER} HALVERN_SIGNING_TEAM ${ARG_TEAM})
    if(NOT target STREQUAL "halvern-codesign")
        add_dependencies(${target} halvern-codesign)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND}
            -DTOOL=$<TARGET_FILE:halvern-codesign>
            -DKEY=${HALVERN_DEVELOPMENT_KEY}
            -DPUBLIC_KEY=${HALVERN_DEVELOPMENT_PUBLIC_KEY}
            -DANCHOR=${HALVERN_DEVELOPMENT_ANCHORS}/${ARG_TEAM}/development.pub
            -DIDENTIFIER=${ARG_IDENTIFIER}
            -DTEAM=${ARG_TEAM}
            -DFILE=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/SignBuildOutput.cmake
        COMMENT "Signing ${target} as ${ARG_IDENTIFIER}"
        VERBATIM)
endfunction()
