// Text tables that fit a line width: each column is as wide as its widest cell; when the line is
// too long the flexible column (a title) shrinks to its minimum, then the columns that matter
// least are left out, highest `drop` first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/term.hpp"

namespace tavik::cli {

struct Column {
  std::string header;
  bool right = false;  // numbers align right
  int drop = 0;        // 0: always shown; higher numbers are left out first
  bool flex = false;   // shrinks (down to min_width) before any column is left out
  int min_width = 0;
  std::string (*style)(const Term&, std::string_view) = nullptr;  // applied to body cells
};

// Every line ends with a line feed; the header row is dimmed on a terminal.
std::string render_table(const Term& term, int width, const std::vector<Column>& columns,
                         const std::vector<std::vector<std::string>>& rows, int indent = 0);

}  // namespace tavik::cli
