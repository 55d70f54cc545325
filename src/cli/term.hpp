// What the command-line host knows about the terminal it writes to, and the text helpers that
// keep its output inside the screen: display widths of UTF-8 text, cutting and padding to a
// width, styles that appear only on a terminal, and the clean-up of text that comes from
// outside (agent output, log files), which must never reach the terminal as control sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::cli {

struct Term {
  bool out_tty = false;  // standard output is a terminal
  bool in_tty = false;   // standard input is a terminal
  bool color = false;    // styles are written (see colour_wanted)
  bool dumb = false;     // TERM=dumb: no escape sequences at all (no styles, no window title)
  int width = 80;        // columns available on a line
};

enum class ColorMode { Auto, Always, Never };

// Whether styles are written: --color always or never decides; otherwise FORCE_COLOR when set
// and not empty (on, or off when it is "0" or "false", as Node's tools read it), then NO_COLOR
// when set and not empty (off), then TERM=dumb (off), then whether standard output is a terminal.
bool colour_wanted(ColorMode mode, bool out_tty);

// Looks at standard input and output now. The width is the terminal's; otherwise $COLUMNS when
// it holds a number; otherwise 80. Never below 20. Colours as colour_wanted(Auto).
Term detect_term();
// The terminal's current width (after a resize), or the detected one.
int current_width(const Term& term);

// Columns the text takes on a terminal: East Asian wide characters and emoji take two,
// combining marks and joiners none, everything else one.
int display_width(std::string_view text);
// The text cut to at most `width` columns, ending with "…" when something was cut.
std::string fit(std::string_view text, int width);
// The text cut from the left, keeping its end ("…/project/src"), for paths.
std::string fit_left(std::string_view text, int width);
// The text padded with spaces to `width` columns (cut first when wider); `right` aligns right.
std::string pad(std::string_view text, int width, bool right = false);

// Text from outside made safe to print: invalid UTF-8 becomes U+FFFD, and every control
// character (C0, DEL, C1; escape sequences above all) becomes U+FFFD, except line feeds and
// tabs when `multiline` is set (a tab then becomes spaces). Without `multiline`, line feeds and
// tabs become single spaces, for one-line summaries. Characters that reorder or hide text
// (bidi overrides and isolates, zero-width spaces, invisible fillers, tag characters) are shown
// by name, "<U+202E>", so that what is read is what is there; `exact` names every invisible
// format character, also the joiners and variation selectors that emoji and some scripts use,
// for text a person approves (a command, a tool's input).
std::string clean(std::string_view text, bool multiline, bool exact = false);
// The code points `clean` names instead of printing (`exact` as there).
bool hidden_character(int32_t cp, bool exact);
// Serialized JSON with DEL, the C1 controls and every character `clean` names (`exact`) written
// as \u escapes: the same value, safe to print on a terminal. Outside strings serialized JSON
// has only ASCII, so every byte changed is inside a string.
std::string escape_json_text(std::string_view json);
// The text cut into pieces of at most `width` columns (at least one column each), never inside
// a character; an empty text gives one empty piece.
std::vector<std::string> wrap(std::string_view text, int width);

// Styles, written only when the terminal takes colours.
std::string bold(const Term& term, std::string_view text);
std::string dim(const Term& term, std::string_view text);
std::string cyan(const Term& term, std::string_view text);
std::string green(const Term& term, std::string_view text);
std::string yellow(const Term& term, std::string_view text);
std::string red(const Term& term, std::string_view text);

// Writes all of `text` to the descriptor (retrying short writes); false on failure.
bool write_all(int fd, std::string_view text);
// Writes to standard output. After a failed write nothing more is written, and output_error()
// tells why (the program then ends with status 1, or quietly when the reader has gone).
void out(std::string_view text);
// The errno of the first failed write to standard output, or 0.
int output_error();
// Writes to standard error.
void err(std::string_view text);

// Shows `text` through the user's pager ($PAGER, else "less" with LESS=FRX) when standard output
// is a terminal and `allow` is set; otherwise, or when the pager cannot be started (not found,
// not runnable: the shell's status 126 or 127), writes it to standard output.
void page(const Term& term, const std::string& text, bool allow);

}  // namespace tavik::cli
