// The phone upload page: one self-contained HTML document (page.html in the source tree, compiled in),
// with the placeholders "__HOST__" and "__FOLDER__" that the server fills in on each request.
#pragma once

#include <string_view>

namespace phone_upload {

extern const std::string_view PAGE;

}  // namespace phone_upload
