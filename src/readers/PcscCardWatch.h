// Watches one PC/SC reader from a thread of its own, so that the card check before each command
// needs no round trip to the resource manager. The thread holds its own context and waits in
// SCardGetStatusChange for the reader's state to change; the latest event state (with the
// reader's event counter in its upper 16 bits, which counts every insertion and removal) is
// published for the reader to read without a call. The watch gives no answer while it is not
// waiting on that state (starting, failed, stopped): the reader then asks PC/SC itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "readers/PcscApi.h"

namespace kx {

class PcscCardWatch {
 public:
  // Starts the thread. The API's functions must be callable from any thread.
  PcscCardWatch(const PcscApi& api, std::string readerName);
  // Stops the thread (cancelling its wait) and joins it.
  ~PcscCardWatch();
  PcscCardWatch(const PcscCardWatch&) = delete;
  PcscCardWatch& operator=(const PcscCardWatch&) = delete;

  // The reader's event state last reported, while the thread waits for the next change of it;
  // none while it does not (any change since this state is then at most one wake-up away).
  std::optional<PcscDword> State() const;

  // The reader's event counter in an event state.
  static std::uint32_t Counter(PcscDword eventState) {
    return static_cast<std::uint32_t>(eventState >> 16) & 0xFFFF;
  }

 private:
  void Run();
  void Publish(std::optional<PcscDword> state);

  PcscApi api_;
  std::string name_;
  // Bit 63: the state below is current; bits 0..31: the event state.
  std::atomic<std::uint64_t> view_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::mutex context_mutex_;  // guards the context against release while it is cancelled
  PcscHandle context_ = 0;
  bool has_context_ = false;
  std::thread thread_;
};

}  // namespace kx
