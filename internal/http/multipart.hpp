#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/http/form.hpp"
#include "internal/http/headers.hpp"

namespace varnel::http {

struct FilePart {
  std::string field;
  std::string filename;
  Headers headers;
  std::string data;
};

struct MultipartForm {
  Values values;  // the parts without a file name
  std::vector<FilePart> files;
  const FilePart* file(std::string_view field) const;
};

// Reads a multipart/form-data body held in memory; fails when the parts' data add up to
// more than maxBytes.
base::Result<MultipartForm> parseMultipart(std::string_view contentType, std::string_view body,
                                           std::size_t maxBytes);

// The value of one parameter of a header value ("form-data; name=\"a\"" -> name = a).
std::string headerParam(std::string_view value, std::string_view param);

}  // namespace varnel::http
