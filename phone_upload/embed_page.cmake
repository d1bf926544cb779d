# Writes OUTPUT, a C++ file defining phone_upload::PAGE from the bytes of INPUT, with
# "__TUNNEL_DOMAIN__" replaced by the build's quick-tunnel domain.
file(READ ${INPUT} page)
string(REPLACE "__TUNNEL_DOMAIN__" "${TUNNEL_DOMAIN}" page "${page}")
file(WRITE ${OUTPUT}.html "${page}")
file(READ ${OUTPUT}.html hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Line breaks keep the generated file readable.
set(b "'\\\\x[0-9a-f][0-9a-f]',")
string(REGEX REPLACE "(${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b}${b})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from page.html by embed_page.cmake; do not edit.
#include \"phone_upload/page.h\"

namespace phone_upload {
namespace {
constexpr char BYTES[${size}] = {
${bytes}
};
}  // namespace
const std::string_view PAGE(BYTES, sizeof BYTES);
}  // namespace phone_upload
")
