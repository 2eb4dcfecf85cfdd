// Which of the four serial reader models sits on a line, told apart by the modem status lines.
#pragma once

#include <memory>

#include "readers/CardReader.h"
#include "readers/SerialLine.h"

namespace kx {

enum class SerialModel { kGemCore, kCyberMouse, kChipi, kEMMarin };

// Configures the line at 9600 baud without flow control and DTR off (failure: swComPortBusy),
// then: CTS on and still on after RTS is raised: Chipi; CTS on but off after RTS: EM-Marin;
// CTS off: DTR is raised (and stays raised) and DSR on means GemCore, DSR off CyberMouse.
SerialModel DetectModel(SerialLine& line);

// Detects the model and creates its driver, which keeps the line.
std::unique_ptr<CardReader> DetectReader(SerialLine& line);

}  // namespace kx
