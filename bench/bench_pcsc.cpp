// APDU round trips to a virtual card (kxvcard behind a private pcscd with vpcd): through the
// runtime's command exchange (card check, classification, the PC/SC reader) versus raw
// SCardTransmit on the same card in the same run. The two take turns APDU by APDU so that drift
// of the machine hits both alike; the figure is the median over the rounds of each round's
// median APDU. Target: the runtime adds at most 5% per APDU.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "cardlayer/ProcessorCardInterface.h"
#include "readers/PcscApi.h"
#include "readers/PcscService.h"
#include "readers/ReaderFactory.h"

namespace {

constexpr int kRounds = 15;
constexpr int kApdusPerRound = 400;
const std::uint8_t kGetUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string Value(const std::string& env, const std::string& name) {
  const std::string key = "export " + name + "=";
  const auto at = env.find(key);
  if (at == std::string::npos) return std::string();
  std::string value = env.substr(at + key.size(), env.find('\n', at) - at - key.size());
  if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
  return value;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double MicrosPerApdu(F&& apdu) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kApdusPerRound; ++i) apdu();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / kApdusPerRound;
}

}  // namespace

int main() {
  const std::string dir = "/tmp/kx-pcsc-bench-" + std::to_string(::getpid());
  const std::string script = std::string(KX_SOURCE_DIR) + "/scripts/pcsc-stack.sh";
  const std::string env = Run("bash '" + script + "' start --dir '" + dir + "' --kxvcard '" +
                              KX_BINARY_DIR + "/kxvcard' 2>&1");
  const std::string socket = Value(env, "PCSCLITE_CSOCK_NAME");
  const std::string readerName = Value(env, "KX_PCSC_READER1");
  if (socket.empty()) {
    std::fprintf(stderr, "bench_pcsc: the PC/SC stack did not start:\n%s", env.c_str());
    return 1;
  }
  ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
  int status = 0;
  try {
    kx::PcscService service;
    kx::StandardReaderFactory factory(service);
    kx::ProcessorCardInterface interface(factory);
    interface.Port = 101;
    // The card arrives at pcscd's next presence poll.
    for (int i = 0; i < 200; ++i) {
      try {
        dynamic_cast<kx::ProcessorCardReader*>(interface.GetReader(101))->CheckCard();
        break;
      } catch (const kx::CommsException&) {
        ::usleep(20000);
      }
    }
    interface.ResetCard();

    // Raw pcsc-lite on its own context and connection to the same card.
    const kx::PcscApi& api = service.api();
    kx::PcscHandle context = 0, card = 0;
    kx::PcscDword active = 0;
    if (api.SCardEstablishContext(kx::kScopeUser, nullptr, nullptr, &context) != 0 ||
        api.SCardConnect(context, readerName.c_str(), kx::kShareShared, kx::kProtocolT1, &card,
                         &active) != 0) {
      throw kx::CommsException(0x6791);
    }

    auto raw = [&] {
      std::uint8_t receive[258];
      kx::PcscDword length = sizeof receive;
      if (api.SCardTransmit(card, api.g_rgSCardT1Pci, kGetUid, sizeof kGetUid, nullptr, receive,
                            &length) != 0 ||
          length < 2) {
        throw kx::CommsException(0x6794);
      }
    };
    auto runtime = [&] {
      std::copy(std::begin(kGetUid), std::end(kGetUid), interface.Buffer.begin());
      interface.Exchange(sizeof kGetUid);
    };
    kx::ProcessorCardReader& reader =
        dynamic_cast<kx::ProcessorCardReader&>(*interface.GetReader(101));
    auto check = [&] { reader.CheckCard(); };
    // Warm-up.
    MicrosPerApdu(raw);
    MicrosPerApdu(runtime);
    std::vector<double> rawRounds, runtimeRounds, checkRounds;
    for (int r = 0; r < kRounds; ++r) {
      // One APDU of each in turn, so that a change of the machine's pace hits both alike; a
      // round's figure is its median APDU, which a process scheduled in between does not move.
      std::vector<double> rawTimes, runtimeTimes;
      for (int i = 0; i < kApdusPerRound; ++i) {
        auto start = std::chrono::steady_clock::now();
        raw();
        auto middle = std::chrono::steady_clock::now();
        runtime();
        auto end = std::chrono::steady_clock::now();
        rawTimes.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
        runtimeTimes.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
      }
      rawRounds.push_back(Median(rawTimes));
      runtimeRounds.push_back(Median(runtimeTimes));
      checkRounds.push_back(MicrosPerApdu(check));
    }
    const double rawUs = Median(rawRounds);
    const double runtimeUs = Median(runtimeRounds);
    std::printf(
        "APDU round trip (GET DATA UID, kxvcard via pcscd/vpcd), median of %d rounds of %d\n",
        kRounds, kApdusPerRound);
    std::printf("  raw SCardTransmit          %8.1f us\n", rawUs);
    std::printf("  runtime Exchange           %8.1f us   ratio %.3f (target <= 1.05)\n", runtimeUs,
                runtimeUs / rawUs);
    // The exchange checks the card before every command; the reader's watch answers it
    // without a call to pcscd.
    const double checkUs = Median(checkRounds);
    std::printf("  of which the card check    %8.1f us   ratio %.3f\n", checkUs, checkUs / rawUs);
    api.SCardDisconnect(card, kx::kLeaveCard);
    api.SCardReleaseContext(context);
    interface.RemoveAllReaders();
  } catch (const kx::CommsException& e) {
    std::fprintf(stderr, "bench_pcsc: failed with status word %04X\n", e.sw());
    status = 1;
  }
  Run("bash '" + script + "' stop '" + dir + "' 2>&1; rm -rf '" + dir + "'");
  return status;
}
