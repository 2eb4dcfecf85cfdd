// A reader model's emulator on an emulated line, with the driver that detection creates for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readers/ProcessorCardReader.h"
#include "readers/ReaderDetection.h"
#include "support/EmulatedLine.h"
#include "support/FakeReader.h"
#include "support/SerialDevices.h"
#include "support/StatusWord.h"

namespace kx {

template <typename Device>
struct SerialBench {
  Device device;
  EmulatedLine line{&device};
  std::unique_ptr<CardReader> owner;
  ProcessorCardReader* reader = nullptr;

  // Detects the model, creates its driver and opens it.
  void Open() {
    owner = DetectReader(line);
    reader = dynamic_cast<ProcessorCardReader*>(owner.get());
    ASSERT_NE(reader, nullptr);
    reader->set_port(1);
    reader->OpenReader();
  }
  // Sends an APDU and returns the response (data and SW); a failure is an empty response.
  Bytes Command(const Bytes& apdu, std::uint16_t capacity = 300) {
    Bytes buffer(std::max<std::size_t>(capacity, apdu.size()));
    std::copy(apdu.begin(), apdu.end(), buffer.begin());
    auto length = static_cast<std::uint16_t>(apdu.size());
    reader->Transmit(buffer.data(), length, capacity);
    buffer.resize(length);
    return buffer;
  }
  std::string Written() const { return std::string(line.written().begin(), line.written().end()); }
};

// An ATR with its TCK appended when it names a protocol other than T=0.
inline Bytes WithTck(Bytes atr) {
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

}  // namespace kx
