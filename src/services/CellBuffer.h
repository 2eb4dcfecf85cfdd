// The console's own copy of the screen: width x height cells of a character byte and an
// attribute byte (low 4 bits foreground, high 4 bits background, console colour numbering:
// bit 0 blue, bit 1 green, bit 2 red, bit 3 bright). The program's output changes only this
// buffer; a console face copies it to the real screen on request.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "machine/ConsolePort.h"

namespace kx {

class CellBuffer {
 public:
  // Largest width or height accepted; larger requests are cut to it.
  static constexpr int kMaxSide = 4096;

  // Called with each row that leaves the screen: the top row when it scrolls off, and on a
  // clear every row up to the last one that is not blank.
  using RowLeaving = std::function<void(std::span<const Cell> row)>;

  CellBuffer() = default;

  // Sizes the buffer (each side limited to 1..kMaxSide) and fills it with blanks.
  void Resize(int width, int height);
  void SetRowLeaving(RowLeaving callback) { rowLeaving_ = std::move(callback); }

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return cells_.empty(); }
  std::span<const Cell> Row(int row) const;
  const Cell& At(int column, int row) const { return cells_[Index(column, row)]; }
  void Set(int column, int row, Cell cell) { cells_[Index(column, row)] = cell; }
  std::span<const Cell> Cells() const { return cells_; }

  // Stores the bytes at the text cursor; no byte has a control meaning. Cursor values below 1
  // count as 1; past the right or bottom edge a new line is taken first.
  void PutChars(TextCursor& cursor, std::span<const std::uint8_t> bytes);
  // CursorX := 1, CursorY += 1, scrolling while CursorY is below the last row.
  void NewLine(TextCursor& cursor);
  // Moves rows 2..height up by one; the last row becomes blank. CursorY -= 1.
  void Scroll(TextCursor& cursor);
  // Every cell becomes a blank of attribute 7.
  void Clear();

  // Index of the last row holding anything but blanks of attribute 7, or -1.
  int LastUsedRow() const;
  // Text of one row as bytes, trailing blanks removed.
  std::vector<std::uint8_t> RowText(int row) const;

 private:
  std::size_t Index(int column, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(column);
  }
  void ScrollUp();
  void EmitUsedRows();

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
  RowLeaving rowLeaving_;
};

}  // namespace kx
