// libFuzzer target for the settings of the card simulators: a script file and control command
// lines for kxsim or kxvcard (the first byte picks), each a two-byte length and its text, then
// the frames a terminal sends to the card so configured (contact or contactless for kxsim,
// APDUs for kxvcard), each a byte length and its bytes. Settings must be applied or refused
// with an error text; the cards must answer whatever they are sent.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzInput.h"
#include "tools/support/ScriptLines.h"
#include "tools/support/SimulatedCard.h"
#include "tools/support/SimulatorSettings.h"
#include "tools/support/VirtualCard.h"

namespace {

using kx::tools::Bytes;

std::string Text(kx::fuzz::FuzzInput& in) {
  const auto part = in.Take(in.Length());
  return std::string(reinterpret_cast<const char*>(part.data()), part.size());
}

Bytes Frame(kx::fuzz::FuzzInput& in) {
  const auto part = in.Take(in.Byte());
  return Bytes(part.begin(), part.end());
}

// Control commands arrive as lines; each is applied on its own.
template <class Apply>
void EachLine(const std::string& text, Apply apply) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) apply(line);
}

void Simulator(kx::fuzz::FuzzInput& in, bool rf) {
  kx::tools::SimulatorSettings sim;
  std::istringstream script(Text(in));
  kx::tools::ApplyScript(script, [&](const std::string& line) { return sim.Line(line); });
  EachLine(Text(in), [&](const std::string& line) { sim.Line(line); });
  const kx::tools::Log log = [](const std::string&) {};
  if (rf) {
    const std::uint8_t size = sim.uid.size() == 4 ? 0x00 : sim.uid.size() == 7 ? 0x40 : 0x80;
    const Bytes atqa = sim.atqa ? *sim.atqa : Bytes{static_cast<std::uint8_t>(size | 0x04), 0x00};
    kx::tools::RfCard card(sim.uid, atqa, sim.sak, sim.ats, sim.table);
    card.PowerOn();
    for (int i = 0; i < 16 && !in.Empty(); ++i) card.Frame(Frame(in), sim.faults, log);
  } else {
    kx::tools::ContactCard card(sim.atr, sim.table);
    card.Reset();
    for (int i = 0; i < 16 && !in.Empty(); ++i) card.Exchange(Frame(in), sim.faults, log);
  }
}

void VirtualCard(kx::fuzz::FuzzInput& in) {
  kx::tools::VirtualCard card;
  std::istringstream script(Text(in));
  kx::tools::ApplyScript(script, [&](const std::string& line) { return card.Line(line); });
  EachLine(Text(in), [&](const std::string& line) { card.Line(line); });
  for (int i = 0; i < 16 && !in.Empty(); ++i) {
    const auto response = card.Answer(Frame(in));
    if (!response.hang && response.bytes.size() < 2) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx::fuzz::FuzzInput in({data, size});
  const std::uint8_t control = in.Byte();
  if (control & 1) {
    VirtualCard(in);
  } else {
    Simulator(in, (control & 2) != 0);
  }
  return 0;
}
