// Loading the Terminal program image into the machine: the five resources VERS, VMTP, CODE,
// DATA and EEPR, every check of their versions, sizes and bounds, and the initialisation
// blocks. Failures raise FileException with feBadKXFile, feReadError, feMachineType,
// feObsoleteVersion or feUnknownVersion; memory that cannot be allocated raises
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "machine/Bundle.h"
#include "machine/Machine.h"

namespace kx {

// Where the five resources come from.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  // The bytes of a resource. Throws FileException(feBadKXFile) when it cannot be found or is
  // empty, FileException(feReadError) when it was found but cannot be read.
  virtual Bytes Load(std::string_view name) = 0;
};

// Resources of a bundle held in memory (tests, tools, the fuzz target).
class BundleResources : public ResourceSource {
 public:
  explicit BundleResources(Bundle bundle) : bundle_(std::move(bundle)) {}
  Bytes Load(std::string_view name) override;

 private:
  Bundle bundle_;
};

// Resources bound to an executable file (the runtime's own by default).
class ExecutableResources : public ResourceSource {
 public:
  explicit ExecutableResources(std::string path = "/proc/self/exe") : path_(std::move(path)) {}
  Bytes Load(std::string_view name) override;
  // After a Load: whether the file ends in a trailer at all (a bare runtime has none).
  bool TrailerFound() const { return trailerFound_; }

 private:
  void Open();
  std::string path_;
  bool opened_ = false;
  bool trailerFound_ = false;
  std::optional<Bundle> bundle_;
};

// Copies the initialisation blocks of a DATA or EEPR resource into memory. Throws
// FileException(feBadKXFile) when the blocks do not fill the resource exactly or a block lies
// outside the memory.
void ApplyInitialisationBlocks(BytecodeMachine& machine, std::span<const std::uint8_t> resource);

// The machine of the runtime: takes its image from the resources.
class ResourceTerminalMachine : public TerminalMachine {
 public:
  void LoadImage(ResourceSource& source);

  // Console size the image asks for (0 = default).
  std::uint8_t consoleWidth = 0;
  std::uint8_t consoleHeight = 0;

  void OwnOperation() override { RaisePCodeError(pcNotImplemented); }
};

}  // namespace kx
