#include "startup/Startup.h"

#include <cstdio>
#include <memory>
#include <new>

#include "machine/ImageLoader.h"
#include "machine/RandomGenerator.h"
#include "protocol/Codes.h"
#include "protocol/Exceptions.h"
#include "readers/Trace.h"
#include "services/MachineConsole.h"
#include "services/TextConsole.h"
#include "startup/ComPortSetting.h"
#include "startup/CommandLine.h"
#include "startup/Parameters.h"

namespace kx {

std::string LoadErrorMessage(std::uint16_t code, const std::string& program) {
  const char* p = program.c_str();
  char text[FatalError::kMaxText + 1];
  switch (code) {
    case feFileOK:
      return "";
    case feFileNotFound:
      std::snprintf(text, sizeof text, "%s: file not found", p);
      break;
    case feReadError:
      std::snprintf(text, sizeof text, "%s: file read error", p);
      break;
    case feOutOfMemory:
      return "Insufficient memory";
    case feUnknownVersion:
      std::snprintf(text, sizeof text, "%s: unknown version (software update required)", p);
      break;
    case feObsoleteVersion:
      std::snprintf(text, sizeof text, "%s: obsolete version (please re-compile)", p);
      break;
    case feMachineType:
      std::snprintf(text, sizeof text, "%s is not a %s program image", p, "Terminal");
      break;
    case feNotKXFile:
      std::snprintf(text, sizeof text, "%s is not a Korvex Image File", p);
      break;
    case feBadKXFile:
      std::snprintf(text, sizeof text, "%s: error in file", p);
      break;
    case feUnknownLibrary:
      std::snprintf(text, sizeof text, "%s contains an unrecognised library", p);
      break;
    case feUnsupportedLibrary:
      std::snprintf(text, sizeof text, "%s: unsupported library version (software update required)",
                    p);
      break;
    case feLibraryDataMissing:
      std::snprintf(text, sizeof text,
                    "%s: library data missing - use Korvex .DEF files to include libraries", p);
      break;
    case feBadLibraryData:
      std::snprintf(text, sizeof text, "%s: bad library data", p);
      break;
    default:
      std::snprintf(text, sizeof text, "%s: error %s loading file", p, FileErrorName(code));
      break;
  }
  return text;
}

namespace {

// Process-wide objects: the machine and the console (attached to the screen at set-up).
ResourceTerminalMachine& Machine() {
  static ResourceTerminalMachine machine;
  return machine;
}
TextConsole& TheConsole() {
  static std::unique_ptr<TextConsole> console = MakeStandardConsole();
  return *console;
}

bool shutdownDone = false;

// Closes host files, releases the readers, closes the trace file and restores the console.
// Never throws; returns false when a step failed (the console is restored all the same).
bool Shutdown() noexcept {
  shutdownDone = true;
  bool clean = true;
  try {
    Machine().CloseFilesAndReleaseReader();
  } catch (...) {
    clean = false;
  }
  try {
    CloseTrace();
  } catch (...) {
    clean = false;
  }
  TheConsole().Restore();
  return clean;
}

// The four fixed fatal forms: shut down first (restoring the console), then print once.
int Fail(const char* text) {
  if (!shutdownDone) Shutdown();
  std::fputs(text, stdout);
  std::fflush(stdout);
  return 1;
}
int FailFatal(const FatalError& e) {
  if (!shutdownDone) Shutdown();
  std::printf("\nFatal error: %s\n", e.what());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int RuntimeMain(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "kxrun";
  ResourceTerminalMachine& machine = Machine();
  static MachineConsole attachment(TheConsole());

  // 1. Time seed.
  RandomGenerator::Instance().SeedFromTime();

  // 2. The image.
  try {
    try {
      ExecutableResources resources;
      machine.LoadImage(resources);
    } catch (const FileException& e) {
      const std::string message = LoadErrorMessage(e.code(), program);
      if (!message.empty()) throw FatalError(message);
    }
  } catch (const FatalError& e) {
    return FailFatal(e);
  } catch (const std::bad_alloc&) {
    return Fail("\nOut of memory!\n");
  } catch (...) {
    return Fail("\nUncaught exception!\n");
  }

  // 3. Reader traffic goes to the trace file once the program opens one.
  TraceHook = PrintTrace;

  try {
    // 4. Console with the size the image asks for, attached to the machine.
    TheConsole().SetUp(machine.consoleWidth, machine.consoleHeight);
    machine.console = &attachment;
    // 5. Reset without clearing the screen; 6. the parameters.
    machine.Reset(false);
    StoreParameters(machine, CommandLine::Parameters(argc, argv));
    // 7.-9. The reader port: 1, then the registry value, then KXPORT.
    machine.SetSysByte(sys::kComPort, ReadComPortSetting());
    // 10. Run.
    machine.Run();
  } catch (const FatalError& e) {
    return FailFatal(e);
  } catch (const std::bad_alloc&) {
    return Fail("\nOut of memory!\n");
  } catch (...) {
    return Fail("\nUncaught exception!\n");
  }

  // 11. Shut down; 12. exit status.
  if (!shutdownDone && !Shutdown()) {
    std::fputs("\nUncaught exception!\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

}  // namespace kx
