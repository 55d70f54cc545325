/*
 * Lays out rows of cells as aligned text lines that fit a given width. Each column starts as wide
 * as its widest cell or header. While the line is too wide, flex columns are narrowed toward their
 * floor; only when none can give more is the shown column with the highest drop hidden. The line
 * lambda then writes the dimmed header row and each body row, joining shown cells with a two-space
 * gap.
 */
#include "cli/table.hpp"

#include <algorithm>

namespace tavik::cli {

namespace {

constexpr int kGap = 2;

}  // namespace

std::string render_table(const Term& term, int width, const std::vector<Column>& columns,
                         const std::vector<std::vector<std::string>>& rows, int indent) {
  const size_t n = columns.size();
  std::vector<int> widths(n, 0);
  std::vector<bool> shown(n, true);
  for (size_t c = 0; c < n; ++c) {
    widths[c] = display_width(columns[c].header);
    for (const auto& row : rows)
      if (c < row.size()) widths[c] = std::max(widths[c], display_width(row[c]));
  }
  auto total = [&] {
    int t = indent, visible = 0;
    for (size_t c = 0; c < n; ++c)
      if (shown[c]) t += widths[c], ++visible;
    // The indent, plus every shown width, plus one gap between each pair: indent 2 and widths 5, 8
    // and 3 give 2 + 16 + 2 × 2 = 22.
    return t + std::max(0, visible - 1) * kGap;
  };
  for (;;) {
    int over = total() - width;
    if (over <= 0) break;
    bool changed = false;
    for (size_t c = 0; c < n && over > 0; ++c) {
      if (!shown[c] || !columns[c].flex) continue;
      // Widths start at the header's width, so the floor is the larger of min_width and the
      // header. With min_width 12, header 5, width 30 and 10 columns too many, the floor is 12,
      // the column gives all 10 and ends at 20.
      const int floor = std::max(columns[c].min_width, std::min(widths[c], display_width(columns[c].header)));
      const int give = std::min(over, widths[c] - floor);
      if (give > 0) widths[c] -= give, over -= give, changed = true;
    }
    if (over <= 0) break;
    if (changed) continue;
    // Leave out the least important column still shown (the rightmost among equals).
    int worst = 0;
    size_t which = n;
    for (size_t c = 0; c < n; ++c)
      if (shown[c] && columns[c].drop >= worst && columns[c].drop > 0) worst = columns[c].drop, which = c;
    // No shown column has a drop above zero, so the loop stops and the table stays wider than the
    // line rather than lose an always-shown column.
    if (which == n) break;
    shown[which] = false;
  }

  std::string out;
  auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string text(static_cast<size_t>(indent), ' ');
    bool first = true;
    // The last shown column is not padded on the left-aligned side: no trailing blanks.
    size_t last = n;
    for (size_t c = 0; c < n; ++c)
      if (shown[c]) last = c;
    for (size_t c = 0; c < n; ++c) {
      if (!shown[c]) continue;
      if (!first) text.append(kGap, ' ');
      first = false;
      const std::string cell = c < cells.size() ? cells[c] : std::string();
      std::string padded = (c == last && !columns[c].right) ? fit(cell, widths[c]) : pad(cell, widths[c], columns[c].right);
      if (header) padded = dim(term, padded);
      else if (columns[c].style) padded = columns[c].style(term, padded);
      text += padded;
    }
    out += text;
    out += '\n';
  };
  std::vector<std::string> headers;
  for (const auto& c : columns) headers.push_back(c.header);
  line(headers, true);
  for (const auto& row : rows) line(row, false);
  return out;
}

}  // namespace tavik::cli
