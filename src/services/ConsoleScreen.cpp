/*
 * Implements the three screens a console can show its cell buffer on, plus shared helpers.
 * TerminalScreen keeps a copy of what the terminal shows, together with the known cursor place and
 * attribute, so Show sends moves, SGR changes and CP437 glyphs only for cells that changed; -1 in
 * any of these forces the next one to be sent. TranscriptScreen writes rows as text when they
 * leave the buffer and writes the rest at Detach. MemoryScreen records the same calls for tests.
 * Before Attach, the terminal's Show, ClearDirect and Detach do nothing, as do the transcript's
 * RowLeaving and Detach.
 */
#include "services/ConsoleScreen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "services/Cp437.h"
#include "services/TerminalMode.h"

namespace kx {

void WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    // A partial write advances the view and the loop sends the rest; any error other than EINTR
    // ends the write silently.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RowTranscript(std::span<const Cell> row) {
  std::size_t used = row.size();
  while (used > 0 && row[used - 1].ch == ' ') --used;
  std::string text;
  for (std::size_t i = 0; i < used; ++i) text += Cp437Glyph(row[i].ch);
  return text;
}

// ---- terminal ----

ScreenSize TerminalScreen::DefaultSize() const {
  winsize ws{};
  // A zero width or height from the terminal falls back to 80 x 25.
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return {80, 25};
}

std::string TerminalScreen::AttributeSequence(std::uint8_t attr) {
  // Console colours: bit 0 blue, bit 1 green, bit 2 red, bit 3 bright. ANSI: bit 0 red.
  auto ansi = [](int c) { return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2); };
  const int fg = attr & 15;
  const int bg = attr >> 4;
  // Example: attribute 0x1E has fg 14, which is bright with ansi(6) = 3, giving 93; bg 1 gives 40
  // + 4 = 44. The result is ESC[0;93;44m.
  const int fgCode = (fg & 8 ? 90 : 30) + ansi(fg);
  const int bgCode = (bg & 8 ? 100 : 40) + ansi(bg);
  return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(bgCode) + "m";
}

void TerminalScreen::MoveTo(std::string& out, int column, int row) {
  // A tracked position of -1 never equals a cell position, so an unknown cursor always gets an
  // explicit move; ANSI rows and columns are 1-based.
  if (column == column_ && row == row_) return;
  out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
  column_ = column;
  row_ = row;
}

void TerminalScreen::Attach(const CellBuffer& buffer) {
  const ScreenSize terminal = DefaultSize();
  // Only the part of the buffer that fits the terminal is drawn, and shown_ covers just that part.
  width_ = std::min(buffer.width(), terminal.width);
  height_ = std::min(buffer.height(), terminal.height);
  shown_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), Cell{});
  // valid_ false makes the next Show redraw every cell, and attr_ -1 forces its first SGR.
  valid_ = false;
  attr_ = -1;
  column_ = row_ = -1;
  attached_ = true;
  terminal_mode::SetOutput(fd_);
  // Scroll what the terminal shows into its history, so nothing is lost when the program's
  // screen is drawn over it, and start at the top left.
  std::string out = "\x1b[" + std::to_string(terminal.height) + ";1H";
  // From the bottom line, one newline per terminal row scrolls everything visible into the
  // terminal's history.
  for (int i = 0; i < terminal.height; ++i) out += "\r\n";
  out += "\x1b[H";
  WriteAll(fd_, out);
  // After ESC[H the cursor is known to be at the top left.
  column_ = row_ = 0;
}

void TerminalScreen::Show(const CellBuffer& buffer, int column, int row) {
  if (!attached_) return;
  // The cursor is hidden while cells are drawn and shown again at the end, so it is not seen
  // jumping between changed cells.
  std::string out = "\x1b[?25l";
  for (int r = 0; r < height_; ++r) {
    for (int c = 0; c < width_; ++c) {
      const Cell& cell = buffer.At(c, r);
      Cell& shown = shown_[static_cast<std::size_t>(r) * static_cast<std::size_t>(width_) +
                           static_cast<std::size_t>(c)];
      // Once shown_ matches the terminal, unchanged cells are skipped. Changed cells next to each
      // other need no move, because column_ advances with each glyph.
      if (valid_ && shown == cell) continue;
      MoveTo(out, c, r);
      if (attr_ != cell.attr) {
        out += AttributeSequence(cell.attr);
        attr_ = cell.attr;
      }
      out += Cp437Glyph(cell.ch);
      shown = cell;
      // After the last column the terminal's cursor waits to wrap: its place is unknown.
      if (++column_ >= width_) column_ = row_ = -1;
    }
  }
  valid_ = true;
  // The final cursor place is clamped into the visible part; the max(..., 0) keeps the clamp range
  // valid.
  MoveTo(out, std::clamp(column, 0, std::max(width_ - 1, 0)),
         std::clamp(row, 0, std::max(height_ - 1, 0)));
  out += "\x1b[?25h";
  WriteAll(fd_, out);
}

void TerminalScreen::ClearDirect() {
  if (!attached_) return;
  // Blanks use attribute 7, the same as a default Cell, so shown_ can be reset to blanks and stay
  // valid.
  std::string out = AttributeSequence(7);
  attr_ = 7;
  for (int r = 0; r < height_; ++r) {
    // Marking the cursor unknown makes MoveTo send an explicit move for every row.
    column_ = row_ = -1;
    MoveTo(out, 0, r);
    out.append(static_cast<std::size_t>(width_), ' ');
    column_ = row_ = -1;
  }
  std::fill(shown_.begin(), shown_.end(), Cell{});
  valid_ = true;
  WriteAll(fd_, out);
}

void TerminalScreen::Detach(const CellBuffer&) noexcept {
  if (!attached_) return;
  attached_ = false;
  // Leave the cursor on the line after the last one the program used, so that what follows
  // does not overwrite the program's output.
  int last = -1;
  // Scans shown_ (what the terminal holds, not the buffer) from the bottom for the last row with a
  // non-blank cell.
  for (int r = height_ - 1; r >= 0 && last < 0; --r)
    for (int c = 0; c < width_; ++c)
      if (!(shown_[static_cast<std::size_t>(r) * static_cast<std::size_t>(width_) +
                   static_cast<std::size_t>(c)] == Cell{})) {
        last = r;
        break;
      }
  std::string out = "\x1b[0m";
  if (last + 1 < height_) {
    out += "\x1b[" + std::to_string(last + 2) + ";1H";
  } else {
    out += "\x1b[" + std::to_string(height_) + ";1H\r\n";
  }
  out += "\x1b[?25h";
  WriteAll(fd_, out);
}

// ---- transcript ----

void TranscriptScreen::RowLeaving(std::span<const Cell> row) {
  if (!attached_) return;
  // Each row that leaves becomes one line of the transcript.
  WriteAll(fd_, RowTranscript(row) + "\n");
}

void TranscriptScreen::Detach(const CellBuffer& buffer) noexcept {
  if (!attached_) return;
  attached_ = false;
  try {
    std::string out;
    // Rows still in the buffer are written after the ones that already left, up to the last used
    // row; blank rows in between become empty lines.
    const int last = buffer.LastUsedRow();
    for (int r = 0; r <= last; ++r) out += RowTranscript(buffer.Row(r)) + "\n";
    WriteAll(fd_, out);
  } catch (...) {
    // Out of memory while ending: the last rows are lost, the exit goes on.
  }
}

// ---- memory ----

void MemoryScreen::Attach(const CellBuffer& buffer) {
  // Unlike the terminal, memory keeps the whole buffer, with no clipping.
  width = buffer.width();
  shown.assign(buffer.Cells().size(), Cell{});
}

void MemoryScreen::Show(const CellBuffer& buffer, int c, int r) {
  // Each Show copies the whole buffer and counts the call, so tests can check both content and
  // refresh count.
  shown.assign(buffer.Cells().begin(), buffer.Cells().end());
  column = c;
  row = r;
  ++shows;
}

void MemoryScreen::ClearDirect() { std::fill(shown.begin(), shown.end(), Cell{}); }

void MemoryScreen::RowLeaving(std::span<const Cell> row) { leftRows.push_back(RowTranscript(row)); }

}  // namespace kx
