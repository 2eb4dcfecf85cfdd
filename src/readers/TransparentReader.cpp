/*
 * Carries out the card I/O that the transparent readers share. The three T=0 steps hand this
 * object to the host-side T=0 routines. T=1 blocks and PPS answers are put together from
 * fixed-length raw reads, which the derived reader supplies through ReadRaw.
 */
#include "readers/TransparentReader.h"

#include <algorithm>
#include <array>

#include "readers/Trace.h"

namespace kx {

void TransparentReader::T0SendHeader(const std::uint8_t* header, std::uint8_t* response,
                                     std::uint32_t timeoutMs) {
  HostT0SendHeader(*this, header, response, timeoutMs);
}

void TransparentReader::T0SendData(const std::uint8_t* headerAndData, std::uint8_t* response,
                                   std::uint32_t timeoutMs) {
  HostT0SendData(*this, headerAndData, response, timeoutMs);
}

std::uint16_t TransparentReader::T0ReceiveData(const std::uint8_t* header, std::uint8_t* response,
                                               std::uint16_t capacity, std::uint32_t timeoutMs) {
  return HostT0ReceiveData(*this, header, response, capacity, timeoutMs);
}

void TransparentReader::ReceiveFromCard(std::uint8_t* bytes, std::size_t count,
                                        std::uint32_t timeoutMs) {
  // ReadRaw throws when the bytes do not arrive, so Trace only ever records a complete read; the
  // first-byte wait and the wait between bytes are both timeoutMs.
  ReadRaw(bytes, count, timeoutMs, timeoutMs);
  Trace(bytes, count, kTraceReceived);
}

void TransparentReader::ReceiveBlock(std::uint8_t* receive, std::uint16_t& receivedLength,
                                     std::uint16_t capacity, std::uint32_t bwtMs,
                                     std::uint32_t cwtMs) {
  // Room for the largest block: NAD PCB LEN, up to 255 INF bytes (LEN is one byte) and the LRC.
  std::array<std::uint8_t, 3 + 255 + 1> answer{};
  // Four bytes are NAD, PCB, LEN and then either the LRC (LEN 0) or the first INF byte. The first
  // byte waits up to bwtMs and each later byte waits cwtMs.
  ReadRaw(answer.data(), 4, bwtMs, cwtMs);
  const std::size_t inf = answer[2];
  if (inf != 0) ReadRaw(answer.data() + 4, inf, cwtMs, cwtMs);
  // Example: LEN 5 gives 4 + 5 = 9 bytes (NAD PCB LEN, five INF, LRC). receivedLength reports 9
  // even when capacity is smaller; only the copy is cut.
  const std::size_t total = inf + 4;
  receivedLength = static_cast<std::uint16_t>(total);
  Trace(answer.data(), total, kTraceReceived);
  std::copy_n(answer.begin(), std::min<std::size_t>(total, capacity), receive);
}

void TransparentReader::ReceivePps(std::uint8_t* response, std::uint16_t& responseLength,
                                   std::uint32_t firstMs, std::uint32_t interMs) {
  std::array<std::uint8_t, 4> answer{};
  ReadRaw(answer.data(), 3, firstMs, interMs);
  std::size_t count = 3;
  // With PPS1 announced (PPS0 bit 0x10) the answer is PPSS PPS0 PPS1 PCK; otherwise it is PPSS
  // PPS0 PCK.
  if (answer[1] & 0x10) {
    ReadRaw(answer.data() + 3, 1, interMs, interMs);
    count = 4;
  }
  // responseLength comes in as the caller's room and goes out as the count read; the copy takes
  // the smaller of the two.
  std::copy_n(answer.begin(), std::min<std::size_t>(count, responseLength), response);
  responseLength = static_cast<std::uint16_t>(count);
}

}  // namespace kx
