/*
 * Exercises the key queue, the cell buffer and the text console that puts a buffer on a screen.
 * KeyQueue tests cover its capacity of 512 codes, repeat pushes, the zero timeout and a reader
 * woken from another thread. The CellBuffer fixture sizes a 10 by 4 buffer and records every row
 * that leaves it through the row-leaving callback. Text cursors are 1-based in x and y, while At
 * and RowText take 0-based columns and rows. TextConsole tests use a MemoryScreen, which counts
 * refreshes and keeps the last cells shown.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "services/CellBuffer.h"
#include "services/KeyQueue.h"
#include "services/TextConsole.h"

namespace kx {
namespace {

// Views the string's bytes as the unsigned bytes PutChars takes, without a copy, so the view lives
// only as long as s.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string RowString(const CellBuffer& buffer, int row) {
  auto text = buffer.RowText(row);
  return {text.begin(), text.end()};
}

// The 513th push finds the queue full and is dropped, so codes 1 to 512 come out in order, and the
// empty queue then gives 0.
TEST(KeyQueueTest, KeepsTheFirst512CodesAndDropsTheRest) {
  KeyQueue queue;
  for (int i = 1; i <= 513; ++i) queue.Push(static_cast<std::uint16_t>(i));
  EXPECT_EQ(queue.Count(), 512);
  for (int i = 1; i <= 512; ++i) ASSERT_EQ(queue.Pop(0), i);
  EXPECT_EQ(queue.Pop(0), 0);
}

// Three 'x' codes take three slots, and only 509 of the 600 'y' codes fit, while the oldest 'x'
// stays at the front.
TEST(KeyQueueTest, RepeatCountQueuesTheCodeThatOftenUpToCapacity) {
  KeyQueue queue;
  queue.Push('x', 3);
  EXPECT_EQ(queue.Count(), 3);
  queue.Push('y', 600);
  EXPECT_EQ(queue.Count(), 512);
  EXPECT_EQ(queue.Pop(0), 'x');
}

TEST(KeyQueueTest, EmptyQueueWithZeroTimeoutGivesZeroAtOnce) {
  KeyQueue queue;
  EXPECT_EQ(queue.Pop(0), 0);
  EXPECT_FALSE(queue.Wait(0));
}

// A key pushed from another thread while the reader waits without timeout must wake it.
TEST(KeyQueueTest, InfiniteWaitWakesForKeysFromAnotherThread) {
  KeyQueue queue;
  for (int round = 0; round < 50; ++round) {
    // The producer captures round by reference, so the join before the next round keeps the value
    // it pushes from changing under it.
    std::thread producer([&] { queue.Push(static_cast<std::uint16_t>(round + 1)); });
    EXPECT_EQ(queue.Pop(KeyQueue::kInfinite), round + 1);
    producer.join();
  }
}

class CellBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer.Resize(10, 4);
    // A row made only of spaces gives find_last_not_of == npos, and npos + 1 wraps to 0, so such a
    // row is recorded as "".
    buffer.SetRowLeaving([this](std::span<const Cell> row) {
      std::string text;
      for (const Cell& c : row) text += static_cast<char>(c.ch);
      left.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
    });
  }
  CellBuffer buffer;
  std::vector<std::string> left;
};

TEST_F(CellBufferTest, ThreeCharactersAtTheSecondLastColumnWrapTheThird) {
  // Cursor (9,2) is column index 8, row 1: 'a' and 'b' fill the last two cells, 'c' wraps to row
  // 2, and the cursor ends at x 2, y 3.
  TextCursor cursor{9, 2, 7, 0};
  buffer.PutChars(cursor, Bytes("abc"));
  EXPECT_EQ(buffer.At(8, 1).ch, 'a');
  EXPECT_EQ(buffer.At(9, 1).ch, 'b');
  EXPECT_EQ(buffer.At(0, 2).ch, 'c');
  EXPECT_EQ(cursor.x, 2);
  EXPECT_EQ(cursor.y, 3);
}

TEST_F(CellBufferTest, WrappingOnTheLastRowScrollsFirst) {
  TextCursor cursor{1, 1, 7, 0};
  buffer.PutChars(cursor, Bytes("top"));
  cursor = {9, 4, 7, 0};
  // The wrap on the last row scrolls "top" out first, so 'x' and 'y', written at columns 8 and 9
  // of row 3, move up to row 2 and 'z' lands in row 3.
  buffer.PutChars(cursor, Bytes("xyz"));
  EXPECT_EQ(RowString(buffer, 2), "        xy");
  EXPECT_EQ(RowString(buffer, 3), "z");
  EXPECT_EQ(cursor.y, 4);
  EXPECT_EQ(left, std::vector<std::string>{"top"});
}

TEST_F(CellBufferTest, AttributeIsBackgroundTimes16PlusForegroundMod16) {
  // 0x12 * 16 + 0x0C gives 0x12C, and only its low byte 0x2C is stored.
  TextCursor cursor{1, 1, 0x1C, 0x12};  // foreground mod 16 = 12, background 0x12 -> 0x2C
  buffer.PutChars(cursor, Bytes("a"));
  EXPECT_EQ(buffer.At(0, 0).attr, 0x2C);
}

TEST_F(CellBufferTest, ControlBytesAreStoredAsCharacters) {
  TextCursor cursor{1, 1, 7, 0};
  // Each of the three bytes takes its own cell, so the cursor moves from x 1 to x 4.
  buffer.PutChars(cursor, Bytes("\r\n\x1b"));
  EXPECT_EQ(buffer.At(0, 0).ch, '\r');
  EXPECT_EQ(buffer.At(2, 0).ch, 0x1B);
  EXPECT_EQ(cursor.x, 4);
}

// Out-of-range cursor variables never write outside the buffer.
TEST_F(CellBufferTest, CursorValuesOutsideTheScreenStayInside) {
  struct Case {
    std::int32_t x, y;
    int column, row;  // where the byte lands
  };
  // Clamping, as the cases show: x past the width starts the next row at column 0, y past the last
  // row lands at column 0 of row 3, and negative values fall back to the first column or row.
  const Case cases[] = {
      {0, 0, 0, 0},         {-5, -7, 0, 0}, {-32768, 3, 0, 2}, {11, 2, 0, 2},
      {32767, 32767, 0, 3}, {5, 100, 0, 3}, {10, 4, 9, 3},
  };
  for (const Case& c : cases) {
    buffer.Clear();
    TextCursor cursor{c.x, c.y, 7, 0};
    buffer.PutChars(cursor, Bytes("#"));
    EXPECT_EQ(buffer.At(c.column, c.row).ch, '#') << c.x << "," << c.y;
    EXPECT_GE(cursor.y, 1);
    EXPECT_LE(cursor.y, 4);
  }
}

TEST_F(CellBufferTest, NewLineLimitsTheRowAndScrollsAtMostAScreen) {
  TextCursor cursor{5, 2, 7, 0};
  buffer.NewLine(cursor);
  EXPECT_EQ(cursor.x, 1);
  EXPECT_EQ(cursor.y, 3);
  cursor.y = 30000;
  // y 30000 is brought back to the last row, and scrolling stops after 4 rows, one per screen row.
  buffer.NewLine(cursor);
  EXPECT_EQ(cursor.y, 4);
  EXPECT_EQ(left.size(), 4u);
}

TEST_F(CellBufferTest, ClearBlanksAndReportsRowsUpToTheLastUsedOne) {
  TextCursor cursor{1, 3, 7, 0};
  buffer.PutChars(cursor, Bytes("third"));
  buffer.Clear();
  // Rows 0 to 2 are reported, the blank ones as "", and row 3, after the last used row, is not
  // reported at all.
  EXPECT_EQ(left, (std::vector<std::string>{"", "", "third"}));
  EXPECT_EQ(buffer.LastUsedRow(), -1);
}

TEST(TextConsoleTest, SetCursorKeepsTheCursorInsideAndRefreshes) {
  auto screen = std::make_unique<MemoryScreen>(80, 25);
  // The raw pointer is kept before ownership moves into the console, so the test can still read
  // what was shown.
  MemoryScreen* shown = screen.get();
  TextConsole console(std::move(screen), nullptr);
  console.SetUp(0, 0);
  EXPECT_EQ(console.Buffer().width(), 80);
  EXPECT_EQ(console.Buffer().height(), 25);
  TextCursor cursor{1, 1, 14, 1};
  console.Buffer().PutChars(cursor, Bytes("hi"));
  EXPECT_EQ(shown->shows, 0);  // output alone never reaches the screen
  // Out-of-range values clamp to column 0 and row 24, and this call makes the first refresh.
  console.SetCursor(-3, 1000);
  EXPECT_EQ(shown->shows, 1);
  EXPECT_EQ(shown->column, 0);
  EXPECT_EQ(shown->row, 24);
  EXPECT_EQ(shown->shown[1].ch, 'i');
  // 0x1E comes from background 1 * 16 + foreground 14.
  EXPECT_EQ(shown->shown[1].attr, 0x1E);
  console.SetCursor(500, -1);
  EXPECT_EQ(console.CursorColumn(), 79);
  EXPECT_EQ(console.CursorRow(), 0);
}

TEST(TextConsoleTest, RequestedSizeWinsAndReadKeyTakesQueuedKeys) {
  TextConsole console(std::make_unique<MemoryScreen>(80, 25), nullptr);
  // An explicit 40 by 10 size replaces the screen's own 80 by 25.
  console.SetUp(40, 10);
  EXPECT_EQ(console.Buffer().width(), 40);
  EXPECT_EQ(console.Buffer().height(), 10);
  EXPECT_EQ(console.ReadKey(0), 0);
  console.Keys().Push(0x170);
  EXPECT_TRUE(console.WaitForInput(0));
  EXPECT_EQ(console.ReadKey(Console::kInfinite), 0x170);
  console.Restore();
  console.Restore();  // a second restore does nothing
}

}  // namespace
}  // namespace kx
