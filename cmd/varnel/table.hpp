#pragma once

#include <string>
#include <string_view>
#include <vector>

// Column alignment for the command-line listings: lines whose cells are separated by tabs
// come out with every column padded by blanks to its widest cell plus two; the last cell of
// a line is not padded. Widths count characters (UTF-8 code points), not bytes. Cells are
// written as terminal text: their control characters and invalid bytes show as U+FFFD.
namespace varnel::cli {

class Table {
 public:
  // One line; a line end inside it starts a new line, a final one is dropped.
  void add(std::string_view text);
  // The aligned text, each line ending in a line end.
  std::string render() const;
  // Writes render() on standard output.
  void print() const;

 private:
  std::vector<std::vector<std::string>> lines_;
};

}  // namespace varnel::cli
