# Writes INPUT into OUTPUT as a C++ raw string literal named NAME in twvpn_desktop::platform.
file(READ ${INPUT} content)
set(delimiter "twvpn_script")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string's end marker")
endif()
file(WRITE ${OUTPUT}.part
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace twvpn_desktop::platform {\n\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME} = R\"${delimiter}(${content})${delimiter}\";\n\n"
  "}  // namespace twvpn_desktop::platform\n")
file(RENAME ${OUTPUT}.part ${OUTPUT})
