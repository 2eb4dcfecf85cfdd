/*
 * Joins a screen, a cell buffer, a key queue and an optional key input into the console. SetUp
 * sizes the buffer, attaches the screen and starts input. Restore and Suspend stop input and
 * detach the screen; Resume attaches it again and redraws. setUp_ gates the drawing calls, so
 * Refresh and ClearScreenDirect do nothing before SetUp or after Restore. The zero-based cursor is
 * kept here and passed to the screen with each Show.
 */
#include "services/TextConsole.h"

#include <unistd.h>

#include <algorithm>

#include "services/TerminalMode.h"

namespace kx {

TextConsole::TextConsole(std::unique_ptr<ConsoleScreen> screen, std::unique_ptr<KeyInput> input)
    : screen_(std::move(screen)), input_(std::move(input)) {}

// The terminal is handed back even when the owner never calls Restore.
TextConsole::~TextConsole() { Restore(); }

void TextConsole::SetUp(int width, int height) {
  // A repeated SetUp first stops the old input and detaches the screen before resizing.
  Restore();
  const ScreenSize size = screen_->DefaultSize();
  // A width or height of zero or less takes the screen's default: SetUp(0, 25) on an 80x24 default
  // gives 80x25.
  buffer_.Resize(width > 0 ? width : size.width, height > 0 ? height : size.height);
  buffer_.SetRowLeaving([this](std::span<const Cell> row) { screen_->RowLeaving(row); });
  column_ = row_ = 0;
  keys_.Clear();
  screen_->Attach(buffer_);
  setUp_ = true;
  // Input starts only after the queue is cleared, so no key from an earlier setup remains.
  if (input_) input_->Start(keys_);
}

void TextConsole::Restore() noexcept {
  if (!setUp_) return;
  setUp_ = false;
  if (input_) input_->Stop();
  screen_->Detach(buffer_);
  terminal_mode::ReleaseOutput();
}

void TextConsole::Suspend() noexcept {
  if (!setUp_) return;
  if (input_) input_->Stop();
  // A screen that does not own the terminal stays attached while suspended; Resume attaches only
  // under the same test.
  if (screen_->OwnsTerminal()) {
    screen_->Detach(buffer_);
    terminal_mode::ReleaseOutput();
  }
  suspended_ = true;
}

void TextConsole::Resume() {
  if (!setUp_ || !suspended_) return;
  suspended_ = false;
  if (screen_->OwnsTerminal()) screen_->Attach(buffer_);
  if (input_) input_->Start(keys_);
  Refresh();
}

void TextConsole::PumpInput() {
  if (input_ && setUp_) input_->Pump();
}

bool TextConsole::WaitForInput(std::uint32_t timeoutMs) {
  foregroundTarget_ = 0;
  PumpInput();
  return keys_.Wait(timeoutMs);
}

std::uint16_t TextConsole::ReadKey(std::uint32_t timeoutMs) {
  foregroundTarget_ = 0;
  PumpInput();
  // A finite timeout, or no input source, waits on the queue alone.
  if (timeoutMs != kInfinite || !input_) return keys_.Pop(timeoutMs);
  // Without limit, but not past the end of the input: once no key can come any more, 0 says
  // so instead of a wait that never ends.
  for (;;) {
    if (const std::uint16_t code = keys_.Pop(kEndOfInputPollMs)) return code;
    // Once the input has ended and the queue is empty, no key can come any more.
    if (input_->Ended() && keys_.Count() == 0) return 0;
  }
}

void TextConsole::Refresh() {
  if (setUp_) screen_->Show(buffer_, column_, row_);
}

void TextConsole::ClearScreenDirect() {
  if (setUp_) screen_->ClearDirect();
}

void TextConsole::SetCursor(int column, int row) {
  // Kept inside the buffer whatever the program's cursor variables hold.
  column_ = std::clamp(column, 0, std::max(buffer_.width() - 1, 0));
  row_ = std::clamp(row, 0, std::max(buffer_.height() - 1, 0));
  Refresh();
}

std::unique_ptr<TextConsole> MakeStandardConsole() {
  const bool outTerminal = ::isatty(STDOUT_FILENO) != 0;
  const bool inTerminal = ::isatty(STDIN_FILENO) != 0;
  std::unique_ptr<ConsoleScreen> screen;
  if (outTerminal) {
    screen = std::make_unique<TerminalScreen>(STDOUT_FILENO);
  } else {
    screen = std::make_unique<TranscriptScreen>(STDOUT_FILENO);
  }
  auto input = std::make_unique<KeyInput>(
      STDIN_FILENO, inTerminal ? KeyDecoder::Mode::kTerminal : KeyDecoder::Mode::kBytes,
      inTerminal);
  return std::make_unique<TextConsole>(std::move(screen), std::move(input));
}

}  // namespace kx
