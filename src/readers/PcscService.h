// The process-wide PC/SC state: the library's entry points, the resource-manager context, the
// reader list read once at start-up and the user's default reader. A start-up that succeeds or
// fails is final for the life of the object: the list is never read again and a failure is
// never retried.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "readers/PcscApi.h"

namespace kx {

class PcscService {
 public:
  using Loader = std::function<std::optional<PcscApi>()>;
  // The user's default reader name; empty when there is none. Never throws.
  using DefaultReaderLookup = std::function<std::string()>;

  // The production service: pcsc-lite through LoadPcscLibrary, the default reader from the
  // registry store; connected readers watch their card from a thread (PcscCardWatch).
  PcscService();
  // A service on another API; its readers ask PC/SC for the card's state at every check unless
  // set_watch_cards is called.
  PcscService(Loader loader, DefaultReaderLookup lookup);
  PcscService(const PcscService&) = delete;
  PcscService& operator=(const PcscService&) = delete;

  // Makes the state ready or throws CommsException: swNoPcscDriver (no library, a missing
  // entry point), swNoCardReader (no PC/SC service, no readers), swPcscError (any other
  // failure). Returns at once once ready; throws the recorded failure again after a failed
  // start-up, without a second attempt.
  void PcscStartup();

  // After a successful start-up:
  const PcscApi& api() const { return api_; }
  PcscHandle context() const { return context_; }
  // Number of readers PC/SC listed.
  std::size_t reader_count() const { return names_.empty() ? 0 : names_.size() - 1; }
  // Position 0: the default reader; 1..reader_count(): the readers in PC/SC's order.
  const std::string& reader_name(std::size_t position) const { return names_.at(position); }
  // The default name read from the registry, empty when none.
  const std::string& default_name() const { return default_name_; }
  // True once the library was tried (whatever the outcome).
  bool load_tried() const { return load_tried_; }
  // Whether connected readers watch their card from a thread of their own.
  bool watch_cards() const { return watch_cards_; }
  void set_watch_cards(bool watch) { watch_cards_ = watch; }

 private:
  void Start();
  void ReadReaderList();

  Loader loader_;
  DefaultReaderLookup lookup_;
  PcscApi api_{};
  bool load_tried_ = false;
  bool loaded_ = false;
  PcscHandle context_ = 0;
  bool has_context_ = false;
  std::uint16_t startup_status_ = 0x9000;
  std::vector<std::string> names_;
  std::string default_name_;
  bool watch_cards_ = false;
};

// The user's default reader from the registry store: the value named "default" (any case) of
// key SOFTWARE\Korvex\QCPCSC\Default of the current user, when it is a non-empty string. Empty
// when there is none or the store fails.
std::string RegistryDefaultPcscReader();

}  // namespace kx
