// Console driver for the terminal tests: sets up the standard console, shows a line in colours
// and the glyphs of control bytes, then echoes every key code as hex until 'q' is pressed.
// With KX_DRIVER_PIDFILE set it writes its process id there first.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/TextConsole.h"

namespace {

void Put(kx::CellBuffer& buffer, kx::TextCursor& cursor, const std::string& text) {
  buffer.PutChars(cursor, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

int main() {
  if (const char* pidFile = std::getenv("KX_DRIVER_PIDFILE")) {
    if (std::FILE* f = std::fopen(pidFile, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  auto console = kx::MakeStandardConsole();
  console->SetUp(0, 0);
  kx::CellBuffer& buffer = console->Buffer();
  kx::TextCursor cursor{1, 1, 4, 0};  // red on black
  Put(buffer, cursor, "RED");
  cursor.fg = 14;  // yellow on blue
  cursor.bg = 1;
  Put(buffer, cursor, "YELLOW");
  cursor.fg = 7;
  cursor.bg = 0;
  Put(buffer, cursor, " raw:\x01\x1b[2J\x07");
  buffer.NewLine(cursor);
  Put(buffer, cursor, "ready");
  buffer.NewLine(cursor);
  console->SetCursor(cursor.x - 1, cursor.y - 1);
  for (;;) {
    const std::uint16_t code = console->ReadKey(kx::Console::kInfinite);
    if (code == 'q') break;
    char text[32];
    std::snprintf(text, sizeof text, "key %04X", code);
    Put(buffer, cursor, text);
    buffer.NewLine(cursor);
    console->SetCursor(cursor.x - 1, cursor.y - 1);
  }
  console->Restore();
  return 0;
}
