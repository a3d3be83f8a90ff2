#include "internal/cli/tabwriter.h"

#include "internal/base/text.h"

namespace davevizida::cli {

void TabWriter::endCell() {
  lines_.back().push_back(Cell{cell_, base::RuneCount(cell_)});
  cell_.clear();
}

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      endCell();
    } else if (c == '\n') {
      endCell();
      bool tabless = lines_.back().size() == 1;
      lines_.push_back(Line{});
      // A line without tabs ends every block: lay out what came before.
      if (tabless) flushLines(done_);
    } else {
      cell_ += c;
    }
  }
}

void TabWriter::writeLines(std::string& out, size_t line0, size_t line1,
                           const std::vector<size_t>& widths) {
  for (size_t i = line0; i < line1; i++) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      out += c.text;
      if (j < widths.size() && widths[j] > c.width) out.append(widths[j] - c.width, ' ');
    }
    // The last line holds what follows the last line feed.
    if (i + 1 != lines_.size()) out += '\n';
  }
}

void TabWriter::format(std::string& out, size_t line0, size_t line1, std::vector<size_t>& widths) {
  size_t column = widths.size();
  for (size_t cur = line0; cur < line1; cur++) {
    if (column + 1 >= lines_[cur].size()) continue;
    // A cell in this column begins a block here.
    writeLines(out, line0, cur, widths);
    line0 = cur;
    size_t width = 0;
    for (; cur < line1; cur++) {
      const Line& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }
    widths.push_back(width);
    format(out, line0, cur, widths);
    widths.pop_back();
    line0 = cur;
    if (cur >= line1) break;
  }
  writeLines(out, line0, line1, widths);
}

void TabWriter::flushLines(std::string& out) {
  // Everything but the open last line, which stays for later writes.
  Line open = std::move(lines_.back());
  lines_.pop_back();
  lines_.push_back(Line{});  // so every laid out line ends with a line feed
  std::vector<size_t> widths;
  format(out, 0, lines_.size() - 1, widths);
  lines_.clear();
  lines_.push_back(std::move(open));
}

std::string TabWriter::Flush() {
  if (!cell_.empty()) endCell();
  std::string out = std::move(done_);
  done_.clear();
  std::vector<size_t> widths;
  format(out, 0, lines_.size(), widths);
  lines_.assign(1, Line{});
  return out;
}

}  // namespace davevizida::cli
