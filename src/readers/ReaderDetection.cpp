/*
 * Tells the four serial reader models apart by reading the modem status lines after changing the
 * control lines, then builds the driver of the model found.
 */
#include "readers/ReaderDetection.h"

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/Chipi.h"
#include "readers/CyberMouse.h"
#include "readers/EMMarinReader.h"
#include "readers/GemCore.h"

namespace kx {

namespace {

// How long the lines are given to settle after a change.
constexpr std::uint32_t kSettleMs = 100;

}  // namespace

SerialModel DetectModel(SerialLine& line) {
  if (line.Configure(9600, false, kDtrOff) != kSerialOk) throw CommsException(swComPortBusy);
  line.Wait(kSettleMs);
  // A raised CTS is the Chipi and EM-Marin branch. RTS is raised to see whether CTS follows it,
  // then dropped again before returning.
  if (line.Cts()) {
    line.SetRts(true);
    line.Wait(kSettleMs);
    const bool stillOn = line.Cts();
    line.SetRts(false);
    return stillOn ? SerialModel::kChipi : SerialModel::kEMMarin;
  }
  // DTR is left raised for the driver that is created next.
  line.SetDtr(true);
  line.Wait(kSettleMs);
  return line.Dsr() ? SerialModel::kGemCore : SerialModel::kCyberMouse;
}

std::unique_ptr<CardReader> DetectReader(SerialLine& line) {
  switch (DetectModel(line)) {
    case SerialModel::kGemCore:
      return std::make_unique<GemCore>(line);
    case SerialModel::kCyberMouse:
      return std::make_unique<CyberMouse>(line);
    case SerialModel::kChipi:
      return std::make_unique<Chipi>(line);
    case SerialModel::kEMMarin:
      return std::make_unique<EMMarinReader>(line);
  }
  // Reached only if DetectModel returns a value outside the four enumerators, since every case
  // returns.
  throw KX_INTERNAL_ERROR("Reader");
}

}  // namespace kx
