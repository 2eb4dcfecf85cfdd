#include "support/SerialDevices.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace kx {

namespace {

int HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal pairs; nullopt when a character is not a digit.
std::optional<Bytes> DecodePairs(std::span<const std::uint8_t> chars) {
  if (chars.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < chars.size(); i += 2) {
    const int high = HexDigit(chars[i]);
    const int low = HexDigit(chars[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::uint8_t Xor(const Bytes& bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

constexpr std::uint8_t kGemStatusPresent = 0x04;
constexpr std::uint8_t kGemStatusPowered = 0x02;
constexpr std::uint8_t kGemStatusT1 = 0x08;

}  // namespace

void AppendHexPair(Bytes& out, std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back(static_cast<std::uint8_t>(kDigits[byte >> 4]));
  out.push_back(static_cast<std::uint8_t>(kDigits[byte & 0x0F]));
}

Bytes EmulatedCard::Respond(const Bytes& apdu) const {
  if (respond) return respond(apdu);
  if (apdu.size() < 4) return {0x67, 0x00};
  const std::uint8_t ins = apdu[1];
  const std::size_t le = apdu.size() == 5 ? (apdu[4] == 0 ? 256 : apdu[4]) : 0;
  Bytes out;
  if (ins == 0xB0 || ins == 0xC0) {
    for (std::size_t i = 0; i < le; ++i) {
      out.push_back(static_cast<std::uint8_t>((ins == 0xC0 ? 0x80 : 0) + i));
    }
  } else if (ins == 0x88 && apdu.size() > 5) {
    return {0x61, 0x10};
  }
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// --- GemCore ---

Bytes GemCoreDevice::Frame(std::uint8_t status, const Bytes& data) {
  Bytes body = {0x60, static_cast<std::uint8_t>(data.size() + 1), status};
  body.insert(body.end(), data.begin(), data.end());
  body.push_back(Xor(body));
  Bytes out;
  for (std::uint8_t b : body) AppendHexPair(out, b);
  out.push_back(0x03);
  return out;
}

void GemCoreDevice::ModemChanged(DeviceEnd& end) {
  end.SetCts(false);
  end.SetDsr(end.Dtr());
}

void GemCoreDevice::Received(DeviceEnd& end, std::span<const std::uint8_t> bytes,
                             const kx::Frame& frame) {
  const kx::Frame mine{9600, Parity::kNone};
  if (frame.baud != 0 && !(frame == mine)) return;  // garbled at another frame
  for (std::uint8_t b : bytes) {
    if (b != 0x03) {
      input_.push_back(b);
      continue;
    }
    const auto frameBytes = DecodePairs(input_);
    input_.clear();
    if (!frameBytes || frameBytes->size() < 3 || (*frameBytes)[0] != 0x60 ||
        (*frameBytes)[1] + 3u != frameBytes->size() || Xor(*frameBytes) != 0) {
      end.Send(Frame(0x12, {}), mine, 5);  // the reader rejects a malformed frame
      continue;
    }
    const Bytes body(frameBytes->begin() + 2, frameBytes->end() - 1);
    commands.push_back(body);
    Answer(end, body);
  }
}

void GemCoreDevice::Answer(DeviceEnd& end, const Bytes& body) {
  const kx::Frame mine{9600, Parity::kNone};
  if (silent) return;
  if (nextRaw) {
    end.Send(*nextRaw, mine, 5);
    nextRaw.reset();
    return;
  }
  std::uint8_t status = 0x00;
  Bytes data;
  const std::uint8_t command = body[0];
  if (command == 0x22) {
    data.assign(name.begin(), name.end());
  } else if (command == 0x12) {
    if (!card) {
      status = 0xFB;
    } else {
      powered_ = true;
      data = card->atr;
    }
  } else if (command == 0x11) {
    powered_ = false;
  } else if (command == 0x17) {
    std::uint8_t s = 0;
    if (card) s |= kGemStatusPresent;
    if (card && powered_) s |= kGemStatusPowered;
    if (cardT1) s |= kGemStatusT1;
    data = {s, 0, 0, 0, 0, 0};
  } else if ((command == 0x13 || command == 0x14 || command == 0x15) && body.size() >= 6) {
    if (!card) {
      status = 0xFB;
    } else if (!powered_) {
      status = 0x15;
    } else {
      const Bytes apdu(body.begin() + 1, body.end());
      data = card->Respond(apdu);
      // T=0 with P3 = 0 and no data asked: only the status.
      if (command == 0x13 && body[5] == 0 && data.size() > 2)
        data.erase(data.begin(), data.end() - 2);
    }
  } else {
    status = 0xFF;
  }
  if (nextStatus) {
    status = *nextStatus;
    nextStatus.reset();
  }
  end.Send(Frame(status, data), mine, 5);
}

// --- CyberMouse ---

Bytes CyberMouseDevice::Frame(std::uint16_t status, const Bytes& data) {
  Bytes fields = {0x01, static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
  if (data.size() <= 254) {
    fields.push_back(static_cast<std::uint8_t>(data.size()));
  } else {
    fields.push_back(0xFF);
    fields.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    fields.push_back(static_cast<std::uint8_t>(data.size()));
  }
  fields.insert(fields.end(), data.begin(), data.end());
  fields.push_back(Xor(fields));
  Bytes out = {0x02};
  for (std::uint8_t b : fields) AppendHexPair(out, b);
  out.push_back(0x03);
  return out;
}

void CyberMouseDevice::Attach(DeviceEnd& end) {
  dtr_ = end.Dtr();
  ModemChanged(end);
}

void CyberMouseDevice::ModemChanged(DeviceEnd& end) {
  end.SetCts(false);
  end.SetDsr(false);
  const bool dtr = end.Dtr();
  if (dtr && !dtr_ && startUpMessage) {
    // Powered by DTR: the reader starts at 9600 baud and announces itself.
    baud_ = 9600;
    input_.clear();
    end.Send(Frame(0xFF00, {0x12}), kx::Frame{baud_, Parity::kNone}, 20);
  }
  dtr_ = dtr;
}

void CyberMouseDevice::Insert(DeviceEnd& end, EmulatedCard inserted) {
  card = std::move(inserted);
  end.Send(Frame(0xFF01, {}), kx::Frame{baud_, Parity::kNone});
}

void CyberMouseDevice::Remove(DeviceEnd& end) {
  card.reset();
  end.Send(Frame(0xFF02, {}), kx::Frame{baud_, Parity::kNone});
}

void CyberMouseDevice::Reply(DeviceEnd& end, std::uint16_t status, const Bytes& data) {
  if (nextStatus) {
    status = *nextStatus;
    nextStatus.reset();
  }
  end.Send(Frame(status, data), kx::Frame{baud_, Parity::kNone}, 5);
}

void CyberMouseDevice::Received(DeviceEnd& end, std::span<const std::uint8_t> bytes,
                                const kx::Frame& frame) {
  if (frame.baud != 0 && !(frame == kx::Frame{baud_, Parity::kNone})) return;
  for (std::uint8_t b : bytes) {
    if (b == 0x02) {
      input_.clear();
      continue;
    }
    if (b != 0x03) {
      input_.push_back(b);
      continue;
    }
    const auto fields = DecodePairs(input_);
    input_.clear();
    if (!fields || fields->size() < 4 || (*fields)[0] != 0x01 || Xor(*fields) != 0) continue;
    std::size_t length = (*fields)[2];
    std::size_t at = 3;
    if (length == 0xFF) {
      if (fields->size() < 6) continue;
      length = static_cast<std::size_t>((*fields)[3] << 8 | (*fields)[4]);
      at = 5;
    }
    if (at + length + 1 != fields->size()) continue;
    const Bytes data(fields->begin() + static_cast<std::ptrdiff_t>(at),
                     fields->begin() + static_cast<std::ptrdiff_t>(at + length));
    Bytes logged = {(*fields)[1]};
    logged.insert(logged.end(), data.begin(), data.end());
    commands.push_back(logged);
    if (silent) continue;
    if (nextRaw) {
      end.Send(*nextRaw, kx::Frame{baud_, Parity::kNone}, 5);
      nextRaw.reset();
      continue;
    }
    Answer(end, (*fields)[1], data);
  }
}

void CyberMouseDevice::Answer(DeviceEnd& end, std::uint8_t command, const Bytes& data) {
  switch (command) {
    case 0x03:
      Reply(end, 0x9000, {});
      baud_ = 28800;  // after the reply, at the new speed
      return;
    case 0x01: {
      Bytes identity(16, ' ');
      for (std::size_t i = 0; i < 10 && i < name.size(); ++i) {
        identity[i] = static_cast<std::uint8_t>(name[i]);
      }
      identity[15] = card ? 0x01 : 0x00;
      Reply(end, 0x9000, identity);
      return;
    }
    case 0x80:
      if (!card) return Reply(end, 0x6002, {});
      return Reply(end, 0x9000, card->atr);
    case 0x81:
      return Reply(end, 0x9000, {});
    case 0xA0: {
      if (!card) return Reply(end, 0x6002, {});
      if (data.size() < 6) return Reply(end, 0x6700, {});
      // CLA INS P1 P2 Lc data Le: the card sees the command without the zero Lc and Le.
      const std::size_t lc = data[4];
      if (data.size() != 6 + lc) return Reply(end, 0x6700, {});
      Bytes apdu(data.begin(), data.begin() + 4);
      if (lc > 0) {
        apdu.push_back(static_cast<std::uint8_t>(lc));
        apdu.insert(apdu.end(), data.begin() + 5,
                    data.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
      } else {
        apdu.push_back(data[5]);
      }
      Bytes answer = card->Respond(apdu);
      if (lc == 0 && data[5] == 0 && answer.size() > 2)
        answer.erase(answer.begin(), answer.end() - 2);
      return Reply(end, 0x9000, answer);
    }
    default:
      return Reply(end, 0x6F00, {});
  }
}

// --- Pseudo-terminal host ---

PtyDeviceHost::PtyDeviceHost(int master, LineDevice& device) : master_(master), device_(device) {
  int on = 1;
  ::ioctl(master_, TIOCPKT, &on);
  device_.Attach(*this);
  thread_ = std::thread([this] { Run(); });
}

PtyDeviceHost::~PtyDeviceHost() {
  stop_ = true;
  thread_.join();
  int off = 0;
  ::ioctl(master_, TIOCPKT, &off);
}

void PtyDeviceHost::Send(std::span<const std::uint8_t> bytes, const Frame&, std::uint32_t) {
  if (!bytes.empty()) (void)!::write(master_, bytes.data(), bytes.size());
}

void PtyDeviceHost::Schedule(std::uint32_t delayMs, std::function<void()> action) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  action();
}

void PtyDeviceHost::Run() {
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
    std::uint8_t buffer[1024];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    if (buffer[0] != TIOCPKT_DATA) {
      if (buffer[0] & TIOCPKT_FLUSHREAD) {
        // The host purged its line: the restart pulse of DTR.
        dtr_ = false;
        device_.ModemChanged(*this);
        dtr_ = true;
        device_.ModemChanged(*this);
      }
      continue;
    }
    device_.Received(*this, std::span(buffer + 1, static_cast<std::size_t>(n - 1)),
                     Frame{0, Parity::kNone});
  }
}

}  // namespace kx
