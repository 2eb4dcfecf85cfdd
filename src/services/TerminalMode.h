// Puts a terminal into key-by-key input and guarantees it is handed back: on Restore, at
// exit, on std::terminate and on SIGINT, SIGTERM and SIGHUP (the handler restores, then lets
// the signal end the process as it would have).
#pragma once

namespace kx::terminal_mode {

// Saves the settings of the terminal on fd and switches off line editing and echo (signals
// from the keyboard stay on, suspend and quit keys are disabled). False if fd is no terminal.
bool EnterKeyInput(int fd);
// Names the terminal output that gets its colours reset and cursor shown on an abnormal end.
void SetOutput(int fd);
// Hands the input terminal back as it was saved.
void LeaveKeyInput() noexcept;
// The screen has reset the output itself: nothing more to do for it on an abnormal end.
void ReleaseOutput() noexcept;
// Hands the terminal back as it was saved and resets the output. Async-signal-safe; does nothing
// when not entered.
void Restore() noexcept;

}  // namespace kx::terminal_mode
