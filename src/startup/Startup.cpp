#include "startup/Startup.h"

#include <cstdio>
#include <memory>
#include <new>

#include "libraries/LibraryTable.h"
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

namespace {

// The load error messages; %s is the program's path. Codes not listed use the generic form.
struct LoadMessage {
  std::uint16_t code;
  const char* format;
};
constexpr LoadMessage kLoadMessages[] = {
    {feFileNotFound, "%s: file not found"},
    {feReadError, "%s: file read error"},
    {feOutOfMemory, "Insufficient memory"},
    {feUnknownVersion, "%s: unknown version (software update required)"},
    {feObsoleteVersion, "%s: obsolete version (please re-compile)"},
    {feMachineType, "%s is not a Terminal program image"},
    {feNotKXFile, "%s is not a Korvex Image File"},
    {feBadKXFile, "%s: error in file"},
    {feUnknownLibrary, "%s contains an unrecognised library"},
    {feUnsupportedLibrary, "%s: unsupported library version (software update required)"},
    {feLibraryDataMissing, "%s: library data missing - use Korvex .DEF files to include libraries"},
    {feBadLibraryData, "%s: bad library data"},
};

}  // namespace

std::string LoadErrorMessage(std::uint16_t code, const std::string& program) {
  if (code == feFileOK) return "";
  char text[FatalError::kMaxText + 1];
  for (const LoadMessage& message : kLoadMessages) {
    if (message.code == code) {
      // Every format takes the path at most once; the one without %s ignores the argument.
      std::snprintf(text, sizeof text, message.format, program.c_str());
      return text;
    }
  }
  std::snprintf(text, sizeof text, "%s: error %s loading file", program.c_str(),
                FileErrorName(code));
  return text;
}

namespace {

// A runtime without any trailer, such as the bare kxrun, started on its own.
std::string NoProgramMessage(const std::string& program) {
  return program + ": no program is bound to this runtime; bind one with: kxbind " + program +
         " BUNDLE -o PROGRAM";
}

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
  // The text may quote outside input (a response-file line, a file name).
  std::printf("\nFatal error: %s\n", PrintableText(e.text()).c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int RuntimeMain(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "kxrun";
  ResourceTerminalMachine& machine = Machine();
  static MachineConsole attachment(TheConsole());
  machine.libraries = std::make_unique<LibraryTable>();

  // 1. Time seed.
  RandomGenerator::Instance().SeedFromTime();

  // 2. The image.
  try {
    ExecutableResources resources;
    try {
      machine.LoadImage(resources);
    } catch (const FileException& e) {
      if (!resources.TrailerFound()) throw FatalError(NoProgramMessage(program));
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
