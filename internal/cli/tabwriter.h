// Elastic tab stops for command tables, as Go's text/tabwriter lays them out
// with no minimum width, padding 2 and blanks: a cell is text ended by a tab,
// consecutive lines with a cell in the same column form a block padded to
// its widest cell (in code points) plus 2, text after a line's last tab is
// not aligned, and a line without tabs ends every block.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/tabwriter.h is private to the cli package"
#endif

#include <string>
#include <string_view>
#include <vector>

namespace davevizida::cli {

class TabWriter {
 public:
  explicit TabWriter(size_t padding = 2) : padding_(padding) {}

  void Write(std::string_view text);
  // Lays out what was written and hands it back; the writer is empty after.
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  using Line = std::vector<Cell>;

  void endCell();
  void format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths);
  void writeLines(std::string& out, size_t line0, size_t line1, const std::vector<size_t>& widths);
  void flushLines(std::string& out);

  size_t padding_;
  std::vector<Line> lines_{Line{}};
  std::string cell_;
  std::string done_;
};

}  // namespace davevizida::cli
