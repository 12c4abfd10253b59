/*
 * Splits a multipart/form-data body held in memory into plain values and uploaded files. The
 * parser takes the boundary from the Content-Type, finds the first delimiter, then handles one
 * part per pass: header block, data up to the next delimiter, and sorting by Content-Disposition.
 * One parameter reader serves both the Content-Type and the part headers. An error in a part gives
 * up the whole form, so a caller gets either every part up to the closing delimiter or a failure.
 */
#include "internal/http/multipart.hpp"

#include "internal/base/strings.hpp"

namespace varnel::http {

// With several files under one field, the first in body order wins. The pointer refers to an
// element of files, so it must not outlive the form.
const FilePart* MultipartForm::file(std::string_view field) const {
  for (const auto& f : files)
    if (f.field == field) return &f;
  return nullptr;
}

// An absent parameter and an empty one both give empty text; a caller that must tell them apart
// has to look at the raw value.
std::string headerParam(std::string_view value, std::string_view param) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    std::size_t next = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A semicolon inside quotes doesn't end the item: in form-data; name="a;b"; filename=x the
      // first item is name="a;b".
      if (rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) quoted = !quoted;
      if (rest[i] == ';' && !quoted) {
        next = i;
        break;
      }
    }
    std::string_view item = base::trimSpace(rest.substr(0, next));
    auto eq = item.find('=');
    if (eq != std::string_view::npos && equalsFold(base::trimSpace(item.substr(0, eq)), param)) {
      std::string_view v = base::trimSpace(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
          // Drops the backslash and keeps the character after it, but never steps onto the closing
          // quote.
          if (v[i] == '\\' && i + 2 < v.size()) ++i;
          out.push_back(v[i]);
        }
        return out;
      }
      return std::string(v);
    }
    // next counts from the start of rest, which begins at pos + 1. In the example above, 9 + 1 +
    // 11 gives 21, the second separator.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

namespace {

base::Result<Headers> parsePartHeaders(std::string_view block) {
  Headers headers;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::fail("multipart: malformed part header");
    headers.add(base::trimSpace(line.substr(0, colon)), base::trimSpace(line.substr(colon + 1)));
  }
  return headers;
}

// A delimiter counts only when a line end or the closing "--" follows it; the same
// characters inside a part's data do not end it.
std::size_t findDelimiter(std::string_view body, std::string_view separator, std::size_t from) {
  for (;;) {
    auto at = body.find(separator, from);
    if (at == std::string_view::npos) return at;
    auto after = body.substr(at + separator.size(), 2);
    if (after == "\r\n" || after == "--") return at;
    // Moves on by one character only, so a delimiter that overlaps a rejected match is still
    // found.
    from = at + 1;
  }
}

}  // namespace

base::Result<MultipartForm> parseMultipart(std::string_view contentType, std::string_view body,
                                           std::size_t maxBytes) {
  auto semi = contentType.find(';');
  if (!equalsFold(base::trimSpace(contentType.substr(0, semi)), "multipart/form-data"))
    return base::fail("request Content-Type isn't multipart/form-data");
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty()) return base::fail("no multipart boundary param in Content-Type");

  const std::string delimiter = "--" + boundary;
  // The first delimiter may open the body without a line end before it, so the search omits the
  // CRLF that later ones need. Text ahead of it is skipped.
  auto start = body.find(delimiter);
  if (start == std::string_view::npos) return base::fail("multipart: NextPart: EOF");
  std::size_t pos = start + delimiter.size();
  MultipartForm form;
  std::size_t total = 0;
  const std::string separator = "\r\n" + delimiter;
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;
    // Can fail only for the first delimiter, as findDelimiter has checked the later ones.
    if (body.substr(pos, 2) != "\r\n") return base::fail("multipart: malformed boundary line");
    pos += 2;
    auto headEnd = body.find("\r\n\r\n", pos);
    // A part without headers starts with the blank line at once.
    std::string_view head;
    std::size_t dataStart;
    if (body.substr(pos, 2) == "\r\n") {
      dataStart = pos + 2;
    } else {
      if (headEnd == std::string_view::npos) return base::fail("multipart: unexpected end");
      head = body.substr(pos, headEnd - pos);
      dataStart = headEnd + 4;
    }
    auto dataEnd = findDelimiter(body, separator, dataStart);
    if (dataEnd == std::string_view::npos) return base::fail("multipart: unexpected end");
    auto headers = parsePartHeaders(head);
    if (!headers) return std::unexpected(headers.error());
    std::string_view data = body.substr(dataStart, dataEnd - dataStart);
    total += data.size();
    // The limit covers the data of all parts together, without their headers, and is checked
    // before this part is copied. Exactly maxBytes passes.
    if (total > maxBytes) return base::fail("multipart: message too large");
    std::string disposition = headers->get("Content-Disposition");
    std::string field = headerParam(disposition, "name");
    std::string filename = headerParam(disposition, "filename");
    if (!field.empty()) {
      // A part with filename="" still counts as a file.
      if (filename.empty() && disposition.find("filename") == std::string::npos) {
        form.values.add(field, std::string(data));
      } else {
        form.files.push_back(
            {std::move(field), std::move(filename), std::move(*headers), std::string(data)});
      }
    }
    pos = dataEnd + separator.size();
  }
}

}  // namespace varnel::http
