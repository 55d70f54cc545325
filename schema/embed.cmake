# Writes INPUT (the protocol schema) into OUTPUT as a C++ source that defines it as a string, so
# that `tavik schema` prints it from any folder. Run at build time: cmake -DINPUT= -DOUTPUT= -P.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from schema/protocol.schema.json at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace tavik::cli {\n"
  "extern const char kProtocolSchema[] = {${bytes}'\\0'};\n"
  "extern const std::size_t kProtocolSchemaSize = ${size};\n"
  "}  // namespace tavik::cli\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
