/*
 * Loads the PC/SC library at run time and fills a PcscApi table of function and data pointers from
 * it, so the program needs pcsc-lite only once PC/SC is actually used.
 */
#include "readers/PcscApi.h"

#include <dlfcn.h>

#include <cstdlib>

namespace kx {

namespace {

// Resolves one name into its typed slot; false when the name is missing.
template <typename T>
bool Resolve(void* library, const char* name, T& slot) {
  // Data symbols such as the PCI records resolve the same way, into pointer slots.
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<T>(symbol);
  return true;
}

}  // namespace

std::optional<PcscApi> LoadPcscLibrary() {
  const char* path = std::getenv("KX_PCSC_LIBRARY");
  // An unset or empty variable falls back to the default library name.
  if (path == nullptr || *path == '\0') path = kPcscLibraryName;
  // RTLD_NOW binds every symbol at load, so a library with unresolved dependencies fails here
  // rather than at its first call.
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;

  PcscApi api{};
  // The && chain stops at the first missing name, leaving the later slots zero.
  const bool resolved = Resolve(library, "SCardEstablishContext", api.SCardEstablishContext) &&
                        Resolve(library, "SCardReleaseContext", api.SCardReleaseContext) &&
                        Resolve(library, "SCardSetAttrib", api.SCardSetAttrib) &&
                        Resolve(library, "SCardGetAttrib", api.SCardGetAttrib) &&
                        Resolve(library, "SCardListReaders", api.SCardListReaders) &&
                        Resolve(library, "SCardReconnect", api.SCardReconnect) &&
                        Resolve(library, "SCardDisconnect", api.SCardDisconnect) &&
                        Resolve(library, "SCardConnect", api.SCardConnect) &&
                        Resolve(library, "SCardTransmit", api.SCardTransmit) &&
                        Resolve(library, "SCardGetStatusChange", api.SCardGetStatusChange) &&
                        Resolve(library, "SCardStatus", api.SCardStatus) &&
                        Resolve(library, "g_rgSCardT0Pci", api.g_rgSCardT0Pci) &&
                        Resolve(library, "g_rgSCardT1Pci", api.g_rgSCardT1Pci);
  if (!resolved) {
    ::dlclose(library);
    return std::nullopt;
  }
  // SCardCancel is optional, so a library without it still loads.
  if (!Resolve(library, "SCardCancel", api.SCardCancel)) api.SCardCancel = nullptr;
  return api;
}

}  // namespace kx
