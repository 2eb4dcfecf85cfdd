// The console: a cell buffer, a key queue, a screen face (terminal, transcript or memory) and
// an optional input thread.
#pragma once

#include <memory>

#include "services/Console.h"
#include "services/ConsoleScreen.h"
#include "services/KeyInput.h"
#include "services/KeyQueue.h"

namespace kx {

class TextConsole final : public Console {
 public:
  // input may be null (tests feed keys through Keys()).
  TextConsole(std::unique_ptr<ConsoleScreen> screen, std::unique_ptr<KeyInput> input);
  ~TextConsole() override;
  TextConsole(const TextConsole&) = delete;
  TextConsole& operator=(const TextConsole&) = delete;

  void PumpInput() override;
  bool WaitForInput(std::uint32_t timeoutMs) override;
  // With kInfinite it waits until a key arrives or the input ends (then 0).
  std::uint16_t ReadKey(std::uint32_t timeoutMs) override;
  void SetForegroundTarget(std::uintptr_t window) override { foregroundTarget_ = window; }
  void Refresh() override;
  void ClearScreenDirect() override;
  void SetCursor(int column, int row) override;
  void SetUp(int width, int height) override;
  void Restore() noexcept override;
  // Stops input and gives the terminal back (line input, echo, normal colours) without ending
  // the console; Resume takes it again and redraws the whole buffer. Nothing when not set up.
  void Suspend() noexcept;
  void Resume();
  CellBuffer& Buffer() override { return buffer_; }

  KeyQueue& Keys() { return keys_; }
  ConsoleScreen& Screen() { return *screen_; }
  int CursorColumn() const { return column_; }
  int CursorRow() const { return row_; }
  bool IsSetUp() const { return setUp_; }

 private:
  // How often a wait without limit looks whether the input has ended.
  static constexpr std::uint32_t kEndOfInputPollMs = 100;
  std::unique_ptr<ConsoleScreen> screen_;
  std::unique_ptr<KeyInput> input_;
  CellBuffer buffer_;
  KeyQueue keys_;
  int column_ = 0;
  int row_ = 0;
  bool setUp_ = false;
  bool suspended_ = false;
  std::uintptr_t foregroundTarget_ = 0;
};

// The console of this process: a terminal face when standard output is a terminal, else a
// plain-text transcript; keys from standard input (key sequences when it is a terminal, else
// its bytes). Not yet set up.
std::unique_ptr<TextConsole> MakeStandardConsole();

}  // namespace kx
