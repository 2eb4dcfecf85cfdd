/*
 * Keeps the console screen as one row-major vector of cells, where the cell at column c and row r
 * is at r * width + c. PutChars writes at a 1-based text cursor and calls NewLine past an edge.
 * NewLine scrolls through ScrollUp, which passes the top row to the row-leaving callback before
 * shifting. Clear passes every used row to the callback before blanking.
 */
#include "services/CellBuffer.h"

#include <algorithm>

namespace kx {

void CellBuffer::Resize(int width, int height) {
  // Example: Resize(0, 10000) gives 1 x 4096, so after a Resize the buffer always holds at least
  // one cell.
  width_ = std::clamp(width, 1, kMaxSide);
  height_ = std::clamp(height, 1, kMaxSide);
  cells_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), Cell{});
}

std::span<const Cell> CellBuffer::Row(int row) const {
  return std::span<const Cell>(cells_).subspan(Index(0, row), static_cast<std::size_t>(width_));
}

void CellBuffer::PutChars(TextCursor& cursor, std::span<const std::uint8_t> bytes) {
  if (cells_.empty()) return;
  // Background goes in the high nibble and foreground in the low one; bg 1 and fg 14 give 0x1E.
  // The & 0xFF keeps only bg's low four bits.
  const auto attr = static_cast<std::uint8_t>((cursor.bg * 16 + (cursor.fg & 15)) & 0xFF);
  for (std::uint8_t b : bytes) {
    // A negative position would address memory before the buffer: it counts as 1, like 0.
    if (cursor.x < 1) cursor.x = 1;
    if (cursor.y < 1) cursor.y = 1;
    // Past the right edge the cursor goes to column 1 of the next row. Past the bottom, NewLine
    // also scrolls until the cursor is on the last row.
    if (cursor.x > width_ || cursor.y > height_) NewLine(cursor);
    cells_[Index(cursor.x - 1, cursor.y - 1)] = Cell{b, attr};
    ++cursor.x;
  }
}

void CellBuffer::NewLine(TextCursor& cursor) {
  cursor.x = 1;
  if (cursor.y < 1) cursor.y = 1;
  // Limit first so that the increment cannot overflow and at most height_ scrolls happen.
  cursor.y = std::min(cursor.y, 2 * height_ - 1) + 1;
  while (cursor.y > height_) Scroll(cursor);
}

void CellBuffer::Scroll(TextCursor& cursor) {
  --cursor.y;
  ScrollUp();
}

void CellBuffer::ScrollUp() {
  if (cells_.empty()) return;
  // The callback sees the top row before the copy overwrites it.
  if (rowLeaving_) rowLeaving_(Row(0));
  // Each row moves up one. The destination starts before the source, so a forward copy is valid.
  std::copy(cells_.begin() + width_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - width_, cells_.end(), Cell{});
}

void CellBuffer::Clear() {
  // Rows are emitted before the blanking, while they still hold their content.
  EmitUsedRows();
  std::fill(cells_.begin(), cells_.end(), Cell{});
}

void CellBuffer::EmitUsedRows() {
  if (!rowLeaving_) return;
  const int last = LastUsedRow();
  for (int row = 0; row <= last; ++row) rowLeaving_(Row(row));
}

int CellBuffer::LastUsedRow() const {
  for (int row = height_ - 1; row >= 0; --row) {
    auto cells = Row(row);
    // A row counts as used when any cell differs from a default Cell.
    if (std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return !(c == Cell{}); }))
      return row;
  }
  return -1;
}

std::vector<std::uint8_t> CellBuffer::RowText(int row) const {
  std::vector<std::uint8_t> text;
  for (const Cell& c : Row(row)) text.push_back(c.ch);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace kx
