// multipart/form-data bodies. The first line of the input is the Content-Type value, the rest
// the body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  // Input without a newline is all Content-Type value, with an empty body. With "a\nb" the type is
  // "a" and the body "b"; the newline belongs to neither.
  std::string_view type = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  (void)varnel::http::headerParam(type, "boundary");
  auto form = varnel::http::parseMultipart(type, body, 1 << 16);
  if (form) {
    // Going through the files uses each part's data and headers after parsing has returned.
    std::size_t total = 0;
    for (const auto& f : form->files) {
      total += f.data.size();
      (void)varnel::http::headerParam(f.headers.get("Content-Disposition"), "filename");
    }
    (void)form->file("file");
    (void)total;
  }
  return 0;
}
