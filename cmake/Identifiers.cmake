# The team the project's programs are signed under and the programs' identifiers: defined here once and
# handed to the code as macros (see foundation/ProductIdentifiers.h).
set(HALVERN_TEAM_IDENTIFIER Q4MZ8KT1VR)
set(HALVERN_APPLICATION_IDENTIFIER com.tovesmark.halvern)
set(HALVERN_EXTENSION_IDENTIFIER com.tovesmark.halvern.Proxy)
set(HALVERN_HELPER_IDENTIFIER com.tovesmark.halvern.trafficbridge)
add_compile_definitions(
    HALVERN_TEAM_IDENTIFIER="${HALVERN_TEAM_IDENTIFIER}"
    HALVERN_APPLICATION_IDENTIFIER="${HALVERN_APPLICATION_IDENTIFIER}"
    HALVERN_EXTENSION_IDENTIFIER="${HALVERN_EXTENSION_IDENTIFIER}"
    HALVERN_HELPER_IDENTIFIER="${HALVERN_HELPER_IDENTIFIER}")
