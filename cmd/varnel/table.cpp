/*
 * Lays out tab-separated lines as aligned columns. add cleans the text, cuts it into lines and
 * cells and stores them. render walks the stored lines twice, first to find the widths, then to
 * write them padded.
 */
#include "cmd/varnel/table.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "internal/base/strings.hpp"

namespace varnel::cli {

namespace {

constexpr std::size_t kPadding = 2;

// Continuation bytes do not start a character.
std::size_t width(std::string_view s) {
  // "é" is the bytes C3 A9; A9 & C0 is 80, so only C3 counts and the width is 1.
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

std::vector<std::string> splitCells(std::string_view line) {
  std::vector<std::string> cells;
  for (;;) {
    auto tab = line.find('\t');
    // At least one cell is always stored, even for an empty line; render relies on that for size()
    // - 1 and back().
    cells.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return cells;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

void Table::add(std::string_view text) {
  const std::string shown = base::terminalText(text);
  std::string_view line = shown;
  if (line.ends_with('\n')) line.remove_suffix(1);
  for (;;) {
    auto end = line.find('\n');
    lines_.push_back(splitCells(line.substr(0, end)));
    if (end == std::string_view::npos) return;
    line.remove_prefix(end + 1);
  }
}

std::string Table::render() const {
  // Only cells followed by a tab belong to a column.
  std::vector<std::size_t> widths;
  for (const auto& cells : lines_) {
    if (widths.size() < cells.size() - 1) widths.resize(cells.size() - 1, 0);
    for (std::size_t i = 0; i + 1 < cells.size(); ++i)
      widths[i] = std::max(widths[i], width(cells[i]));
  }
  std::string out;
  for (const auto& cells : lines_) {
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      out += cells[i];
      // "é" above "ab" gets 2 + 2 - 1 = 3 blanks.
      out.append(widths[i] + kPadding - width(cells[i]), ' ');
    }
    out += cells.back();
    out += '\n';
  }
  return out;
}

void Table::print() const {
  fmt::print("{}", render());
}

}  // namespace varnel::cli
