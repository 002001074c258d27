# Run by halvern_sign (cmake/Signing.cmake) after a target is built:
#   cmake -DTOOL=... -DKEY=... -DPUBLIC_KEY=... -DANCHOR=... -DIDENTIFIER=... -DTEAM=... -DFILE=... -P
# Makes the development key pair if it is missing, installs its public half as an anchor of TEAM
# (ANCHOR, in that team's folder of the trust store), and signs FILE under TEAM.

get_filename_component(signing_folder ${KEY} DIRECTORY)
file(MAKE_DIRECTORY ${signing_folder})
# Targets are signed in parallel: one of them makes the key, the others wait for it.
file(LOCK ${signing_folder}/.lock GUARD PROCESS)

if(NOT EXISTS ${KEY})
    file(REMOVE ${PUBLIC_KEY})
    execute_process(COMMAND ${TOOL} keygen --private ${KEY} --public ${PUBLIC_KEY} RESULT_VARIABLE result)
    if(result)
        message(FATAL_ERROR "cannot make the development key ${KEY}")
    endif()
endif()

get_filename_component(anchor_folder ${ANCHOR} DIRECTORY)
file(MAKE_DIRECTORY ${anchor_folder})
file(COPY_FILE ${PUBLIC_KEY} ${ANCHOR} ONLY_IF_DIFFERENT)

execute_process(
    COMMAND ${TOOL} sign --key ${KEY} --identifier ${IDENTIFIER} --team ${TEAM} ${FILE}
    RESULT_VARIABLE result)
if(result)
    message(FATAL_ERROR "cannot sign ${FILE}")
endif()
