#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "services/ConsoleScreen.h"
#include "services/Cp437.h"
#include "services/KeyDecoder.h"
#include "services/KeyInput.h"
#include "services/TextConsole.h"
#include "support/Pty.h"

namespace kx {
namespace {

using Codes = std::vector<std::uint16_t>;

TEST(KeyDecoderTest, TerminalSequencesGiveKeyCodes) {
  struct Case {
    const char* bytes;
    Codes codes;
  };
  const Case cases[] = {
      {"a", {'a'}},
      {"\r", {13}},
      {"\x7f", {8}},
      {"\x01", {1}},            // Ctrl+A
      {"\x1bOP", {0x170}},      // F1
      {"\x1b[11~", {0x170}},    // F1, VT220
      {"\x1b[[A", {0x170}},     // F1, Linux console
      {"\x1b[1;2P", {0x370}},   // Shift+F1
      {"\x1bO2P", {0x370}},     // Shift+F1, older xterm
      {"\x1b[24~", {0x17B}},    // F12
      {"\x1b[24;5~", {0x57B}},  // Ctrl+F12
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {0x126, 0x128, 0x127, 0x125}},
      {"\x1bOA", {0x126}},     // Up, application mode
      {"\x1b[1;7D", {0xD25}},  // Ctrl+Alt+Left
      {"\x1b[1;6C", {0x727}},  // Ctrl+Shift+Right
      {"\x1b[3;7~", {0xD2E}},  // Ctrl+Alt+Delete
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {0x124, 0x123, 0x124, 0x123}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0x12D, 0x12E, 0x121, 0x122}},
      {"\x1b[Z", {0x309}},  // Shift+Tab
      {"\x1b", {27}},       // Esc alone
      {"\x1b\x1b[A", {27, 0x126}},
      {"\x1bx", {'x'}},          // Alt+x gives its character
      {"\x1b[99~z", {'z'}},      // unknown sequence dropped whole
      {"\xc3\xa9", {0x82}},      // e acute: its code page 437 byte
      {"\xe2\x98\xba", {0x01}},  // the glyph of byte 1
      {"\xff", {0xFF}},          // not UTF-8: the byte itself
  };
  for (const Case& c : cases) {
    const Codes codes = KeyDecoder::DecodeAll(KeyDecoder::Mode::kTerminal, c.bytes);
    EXPECT_EQ(codes, c.codes) << "bytes: " << testing::PrintToString(std::string(c.bytes));
    // The input reader relies on it: never more keys than bytes.
    EXPECT_LE(codes.size(), std::string_view(c.bytes).size());
  }
}

TEST(KeyDecoderTest, PlainInputBytesAreKeysAndLineFeedIsEnter) {
  EXPECT_EQ(KeyDecoder::DecodeAll(KeyDecoder::Mode::kBytes, "a\n\x1b[A\x7f"),
            (Codes{'a', 13, 27, '[', 'A', 0x7F}));
}

TEST(KeyDecoderTest, SequenceSplitAcrossReadsWaitsForItsRest) {
  KeyDecoder decoder(KeyDecoder::Mode::kTerminal);
  Codes codes;
  auto emit = [&](std::uint16_t c) { codes.push_back(c); };
  const std::uint8_t part1[] = {0x1B, '[', '1', ';'};
  const std::uint8_t part2[] = {'2', 'P'};
  decoder.Feed(part1, emit);
  EXPECT_TRUE(codes.empty());
  EXPECT_TRUE(decoder.Pending());
  decoder.Feed(part2, emit);
  EXPECT_EQ(codes, Codes{0x370});
}

TEST(Cp437Test, EveryByteHasAGlyphWithoutControlCharacters) {
  for (int b = 0; b < 256; ++b) {
    const std::string_view glyph = Cp437Glyph(static_cast<std::uint8_t>(b));
    ASSERT_FALSE(glyph.empty());
    for (unsigned char c : glyph) ASSERT_TRUE(c >= 0x20 && c != 0x7F) << b;
  }
  EXPECT_EQ(Cp437Glyph(0x41), "A");
  EXPECT_EQ(Cp437Glyph(0x1B), "\xe2\x86\x90");  // left arrow
  EXPECT_EQ(Cp437Glyph(0xDB), "\xe2\x96\x88");  // full block
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void Write(std::string_view s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), (ssize_t)s.size());
  }
  void CloseWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(KeyInputTest, ThreadDecodesInputAndStopsOnRestore) {
  Pipe pipe;
  TextConsole console(std::make_unique<MemoryScreen>(80, 25),
                      std::make_unique<KeyInput>(pipe.fds[0], KeyDecoder::Mode::kTerminal, false));
  console.SetUp(0, 0);
  pipe.Write("a\x1b[1;2P");
  EXPECT_EQ(console.ReadKey(Console::kInfinite), 'a');
  EXPECT_EQ(console.ReadKey(Console::kInfinite), 0x370);
  pipe.Write("\x1b");  // Esc alone becomes a key once no sequence follows
  EXPECT_EQ(console.ReadKey(Console::kInfinite), 27);
  console.Restore();  // joins the input thread, which is blocked in poll
}

TEST(KeyInputTest, PumpQueuesWhatIsAlreadyAvailable) {
  Pipe pipe;
  KeyQueue queue;
  KeyInput input(pipe.fds[0], KeyDecoder::Mode::kBytes, false);
  pipe.Write("xy\n");
  input.Start(queue);
  input.Pump();
  EXPECT_EQ(queue.Count(), 3);
  pipe.CloseWriter();
  input.Pump();
  EXPECT_TRUE(input.Ended());
  input.Stop();
  EXPECT_EQ(queue.Pop(0), 'x');
  EXPECT_EQ(queue.Pop(0), 'y');
  EXPECT_EQ(queue.Pop(0), 13);
}

// Threads of this process, from /proc/self/task.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Start() takes the input without a thread: a program that never reads a key never starts one.
// The first Pump() starts it, and keys written before then are all delivered.
TEST(KeyInputTest, ThreadStartsAtTheFirstPump) {
  Pipe pipe;
  KeyQueue queue;
  KeyInput input(pipe.fds[0], KeyDecoder::Mode::kBytes, false);
  const int before = ThreadCount();
  pipe.Write("ab");
  input.Start(queue);
  EXPECT_EQ(ThreadCount(), before);
  input.Pump();
  EXPECT_EQ(ThreadCount(), before + 1);
  pipe.Write("c");
  EXPECT_EQ(queue.Pop(KeyQueue::kInfinite), 'a');
  EXPECT_EQ(queue.Pop(KeyQueue::kInfinite), 'b');
  EXPECT_EQ(queue.Pop(KeyQueue::kInfinite), 'c');  // from the thread: no second Pump
  input.Stop();
}

// An ESC taken by Pump() while the thread waits without timeout must still become the Esc key.
TEST(KeyInputTest, LoneEscTakenByPumpIsNotLost) {
  Pipe pipe;
  KeyQueue queue;
  KeyInput input(pipe.fds[0], KeyDecoder::Mode::kTerminal, false);
  input.Start(queue);
  for (int i = 0; i < 20; ++i) {
    pipe.Write("\x1b");
    input.Pump();
    EXPECT_EQ(queue.Pop(KeyQueue::kInfinite), 27);
  }
  input.Stop();
}

// Lines of printable characters, `count` of them, of lengths cycling through 0 .. maxLength.
std::string Lines(std::size_t count, std::size_t maxLength) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = (i * 37) % (maxLength + 1);
    for (std::size_t j = 0; j < length; ++j) text += static_cast<char>('!' + (i + j) % 94);
    text += '\n';
  }
  return text;
}

// Input longer than the key queue, through a real pipe and a real terminal, all at once or
// line by line: the program gets every key in order, however far ahead of it the input runs.
// The reader starts only once the queue is full, the moment a reader that takes all the input
// it can get would drop keys. After the last key, the end of a pipe's input ends a wait.
TEST(KeyInputTest, NoKeyIsLostWhateverTheInputsLength) {
  std::string keys;  // arrows, function keys and UTF-8 between printable lines (< 4 KB)
  for (int i = 0; i < 120; ++i) {
    keys += "x\x1b[A\x1b[1;5D\xc3\xa9\x1bOP" + std::string(i % 30, static_cast<char>('a' + i % 26));
    keys += '\n';
  }
  std::string longLines;
  for (int i = 0; i < 4; ++i)
    longLines += std::string(600 + 400 * i, static_cast<char>('A' + i)) + '\n';
  struct Case {
    const char* name;
    bool terminal;
    std::string input;
    bool lineByLine;
  };
  const Case cases[] = {
      {"pipe, 100 KB of lines at once", false, Lines(1600, 120), false},
      {"pipe, lines longer than the queue", false, longLines, false},
      {"pipe, line by line", false, Lines(60, 70), true},
      {"terminal, 100 KB of lines at once", true, Lines(1600, 120), false},
      {"terminal, key sequences at once", true, keys, false},
      {"terminal, key sequences line by line", true, keys, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyDecoder::Mode mode =
        c.terminal ? KeyDecoder::Mode::kTerminal : KeyDecoder::Mode::kBytes;
    const Codes expected = KeyDecoder::DecodeAll(mode, c.input);
    ASSERT_GT(expected.size(), static_cast<std::size_t>(KeyQueue::kCapacity));
    Pipe pipe;
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int writeFd = c.terminal ? pty.master() : pipe.fds[1];
    TextConsole console(
        std::make_unique<MemoryScreen>(80, 25),
        std::make_unique<KeyInput>(c.terminal ? pty.slave() : pipe.fds[0], mode, c.terminal));
    console.SetUp(0, 0);
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const std::size_t piece = c.lineByLine ? rest.find('\n') + 1 : rest.size();
        const ssize_t n = ::write(writeFd, rest.data(), piece);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
        if (c.lineByLine) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!c.terminal) pipe.CloseWriter();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (console.Keys().Count() < KeyQueue::kCapacity &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to read on, and drop
    Codes got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::uint16_t code = console.ReadKey(c.terminal ? 2000 : Console::kInfinite);
      if (code == 0) break;
      got.push_back(code);
    }
    writer.join();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at key "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                        got.begin();
    if (!c.terminal) {
      EXPECT_EQ(console.ReadKey(Console::kInfinite), 0);  // end of input
    }
    EXPECT_EQ(console.ReadKey(0), 0);
    console.Restore();
  }
}

// Reads back everything written to a temporary file.
class TempOutput {
 public:
  TempOutput() : file_(std::tmpfile()) {}
  ~TempOutput() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::string Take() {
    std::string text;
    ::lseek(fd(), 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(::ftruncate(fd(), 0), 0);
    ::lseek(fd(), 0, SEEK_SET);
    return text;
  }

 private:
  FILE* file_;
};

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TranscriptTest, RowsAreWrittenOnceWhenTheyLeaveOrAtTheEnd) {
  TempOutput out;
  TextConsole console(std::make_unique<TranscriptScreen>(out.fd()), nullptr);
  console.SetUp(0, 3);
  EXPECT_EQ(console.Buffer().width(), 80);
  TextCursor cursor;
  CellBuffer& buffer = console.Buffer();
  buffer.PutChars(cursor, Bytes("one  "));
  buffer.NewLine(cursor);
  buffer.PutChars(cursor, Bytes("two\x1b[2J"));
  console.Refresh();
  EXPECT_EQ(out.Take(), "");  // nothing left the screen yet
  buffer.NewLine(cursor);
  buffer.NewLine(cursor);  // "one" scrolls off
  EXPECT_EQ(out.Take(), "one\n");
  buffer.PutChars(cursor, Bytes("last"));
  console.Restore();
  EXPECT_EQ(out.Take(), "two\xe2\x86\x90[2J\n\nlast\n");
}

TEST(TranscriptTest, ClearWritesTheUsedRows) {
  TempOutput out;
  TextConsole console(std::make_unique<TranscriptScreen>(out.fd()), nullptr);
  console.SetUp(20, 5);
  TextCursor cursor{1, 2, 7, 0};
  console.Buffer().PutChars(cursor, Bytes("x"));
  console.Buffer().Clear();
  EXPECT_EQ(out.Take(), "\nx\n");
  console.Restore();
  EXPECT_EQ(out.Take(), "");
}

TEST(TerminalScreenTest, ColoursSwapRedAndBlueAgainstAnsi) {
  EXPECT_EQ(TerminalScreen::AttributeSequence(0x07), "\x1b[0;37;40m");
  EXPECT_EQ(TerminalScreen::AttributeSequence(0x14), "\x1b[0;31;44m");   // red on blue
  EXPECT_EQ(TerminalScreen::AttributeSequence(0x9E), "\x1b[0;93;104m");  // yellow on bright blue
}

TEST(TerminalScreenTest, SecondRefreshSendsOnlyChangedCellsAndNoRawControlBytes) {
  TempOutput out;
  TextConsole console(std::make_unique<TerminalScreen>(out.fd()), nullptr);
  console.SetUp(20, 3);
  console.Refresh();
  out.Take();
  TextCursor cursor{5, 2, 4, 0};
  console.Buffer().PutChars(cursor, Bytes("\x1b]0;x\x07"));
  console.SetCursor(0, 0);
  const std::string sent = out.Take();
  EXPECT_NE(sent.find("\x1b[2;5H"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\xe2\x86\x90]0;x\xe2\x80\xa2"), std::string::npos);
  // The only ESC bytes are the screen's own CSI sequences.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto c = static_cast<unsigned char>(sent[i]);
    if (c == 0x1B) {
      ASSERT_LT(i + 1, sent.size());
      EXPECT_EQ(sent[i + 1], '[');
    } else {
      EXPECT_GE(c, 0x20) << i;
    }
  }
  console.Refresh();
  EXPECT_EQ(out.Take(), "\x1b[?25l\x1b[?25h");  // nothing changed, nothing drawn
}

}  // namespace
}  // namespace kx
