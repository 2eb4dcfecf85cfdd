#include "readers/PcscService.h"

#include <exception>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "base/KXRegistry.h"

namespace kx {

PcscService::PcscService() : PcscService(LoadPcscLibrary, RegistryDefaultPcscReader) {
  watch_cards_ = true;
}

PcscService::PcscService(Loader loader, DefaultReaderLookup lookup)
    : loader_(std::move(loader)), lookup_(std::move(lookup)) {}

void PcscService::PcscStartup() {
  if (has_context_) return;
  if (startup_status_ != 0x9000) throw CommsException(startup_status_);
  if (!load_tried_) {
    load_tried_ = true;
    if (std::optional<PcscApi> api = loader_()) {
      api_ = *api;
      loaded_ = true;
    }
  }
  try {
    Start();
  } catch (const CommsException& e) {
    if (has_context_) api_.SCardReleaseContext(context_);
    has_context_ = false;
    context_ = 0;
    names_.clear();
    startup_status_ = e.sw();
    throw;
  }
}

void PcscService::Start() {
  if (!loaded_) throw CommsException(swNoPcscDriver);
  PcscHandle context = 0;
  const std::uint32_t established =
      PcscCode(api_.SCardEstablishContext(kScopeUser, nullptr, nullptr, &context));
  if (established == kPcscNoService) throw CommsException(swNoCardReader);
  if (established != kPcscSuccess) throw CommsException(swPcscError);
  context_ = context;
  has_context_ = true;
  ReadReaderList();
  // Entry 0 is the registry's default reader, else the first reader.
  default_name_ = lookup_ ? lookup_() : std::string();
  names_[0] = default_name_.empty() ? names_[1] : default_name_;
}

void PcscService::ReadReaderList() {
  PcscDword length = 0;
  std::uint32_t result = PcscCode(api_.SCardListReaders(context_, nullptr, nullptr, &length));
  // pcsc-lite reports an empty list as "no readers available" rather than as success.
  if (result == kPcscNoReadersAvailable) throw CommsException(swNoCardReader);
  if (result != kPcscSuccess) throw CommsException(swPcscError);
  if (length <= 2) throw CommsException(swNoCardReader);
  // A length no multi-string of reader names can have is a broken library.
  if (length > (1u << 20)) throw CommsException(swPcscError);

  std::string list(length, '\0');
  result = PcscCode(api_.SCardListReaders(context_, nullptr, list.data(), &length));
  if (result == kPcscNoReadersAvailable) throw CommsException(swNoCardReader);
  if (result != kPcscSuccess) throw CommsException(swPcscError);
  if (length > list.size()) throw CommsException(swPcscError);
  list.resize(length);

  // The names end at the first empty one or at the end of what was returned.
  names_.assign(1, std::string());
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    if (end == start) break;
    names_.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (names_.size() < 2) throw CommsException(swNoCardReader);
}

std::string RegistryDefaultPcscReader() {
  try {
    KXRegistry key(KXRegistry::kCurrentUser, "SOFTWARE\\Korvex\\QCPCSC\\Default", false, false);
    return key.ReadString("default");
  } catch (const std::exception&) {
    // A missing key or value, a value of another type or a store failure: no default.
    return std::string();
  }
}

}  // namespace kx
