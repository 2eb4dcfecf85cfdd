#include "readers/PcscCardWatch.h"

#include <signal.h>

#include <chrono>

namespace kx {

namespace {

constexpr std::uint64_t kCurrent = std::uint64_t{1} << 63;
// A wait ends after this long without a change and starts again on the same state. The stop
// cancels the wait (repeatedly, until the thread has left), so this bounds only the stop with a
// library without SCardCancel.
constexpr PcscDword kWaitMs = 2000;
// A changed state is reported with this flag; it is not part of the state itself.
constexpr PcscDword kStateChanged = 0x0002;
// How long the destructor keeps cancelling before it waits for the thread without it.
constexpr auto kStopPoll = std::chrono::milliseconds(2);

}  // namespace

PcscCardWatch::PcscCardWatch(const PcscApi& api, std::string readerName)
    : api_(api), name_(std::move(readerName)) {
  // The thread takes no signals: the console's handlers run on the program's thread.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

PcscCardWatch::~PcscCardWatch() {
  stop_.store(true);
  // A cancellation reaches only a wait in progress: repeat it until the thread has left.
  while (!done_.load()) {
    {
      std::lock_guard<std::mutex> lock(context_mutex_);
      if (has_context_ && api_.SCardCancel != nullptr) api_.SCardCancel(context_);
    }
    if (api_.SCardCancel == nullptr) break;
    std::this_thread::sleep_for(kStopPoll);
  }
  thread_.join();
}

std::optional<PcscDword> PcscCardWatch::State() const {
  const std::uint64_t view = view_.load(std::memory_order_acquire);
  if ((view & kCurrent) == 0) return std::nullopt;
  return static_cast<PcscDword>(view & 0xFFFFFFFFu);
}

void PcscCardWatch::Publish(std::optional<PcscDword> state) {
  view_.store(state ? kCurrent | (*state & 0xFFFFFFFFu) : 0, std::memory_order_release);
}

void PcscCardWatch::Run() {
  PcscHandle context = 0;
  if (PcscCode(api_.SCardEstablishContext(kScopeUser, nullptr, nullptr, &context)) ==
      kPcscSuccess) {
    {
      std::lock_guard<std::mutex> lock(context_mutex_);
      context_ = context;
      has_context_ = true;
    }
    PcscReaderState record{};
    record.szReader = name_.c_str();
    record.dwCurrentState = kStateUnaware;
    while (!stop_.load()) {
      const std::uint32_t result =
          PcscCode(api_.SCardGetStatusChange(context, kWaitMs, &record, 1));
      if (result == kPcscTimeout) continue;  // no change: the published state stays current
      if (result != kPcscSuccess) break;     // cancelled, or the resource manager is gone
      const PcscDword state = record.dwEventState & ~kStateChanged;
      Publish(state);
      record.dwCurrentState = state;
    }
    Publish(std::nullopt);
    std::lock_guard<std::mutex> lock(context_mutex_);
    api_.SCardReleaseContext(context);
    has_context_ = false;
  }
  done_.store(true);
}

}  // namespace kx
