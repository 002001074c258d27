# halvern_embed_text(<output.cpp> <symbol> <file>)
# Writes a source that defines `const std::string_view halvern::embedded::<symbol>` holding the
# text of <file>, so a data table stays a data file. The build reconfigures when the file changes.
function(halvern_embed_text output symbol file)
    file(READ ${file} content)
    if(content MATCHES "\\)halvern\"")
        message(FATAL_ERROR "${file} holds the raw-string delimiter")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(CONFIGURE OUTPUT ${output} CONTENT
"// Generated from ${file}; edit that file instead.
#include <string_view>
namespace halvern::embedded {
extern const std::string_view ${symbol};
const std::string_view ${symbol} = R\"halvern(@content@)halvern\";
}
" @ONLY)
endfunction()
