/*
 * Emulates serial smart-card readers for tests. Each device gathers host bytes in Received and
 * drops those sent in a frame other than its own; a frame with baud 0 comes from the
 * pseudo-terminal host and is accepted. It decodes its protocol, records what it took and answers
 * through DeviceEnd::Send with a frame and a delay in milliseconds. GemCore and CyberMouse send
 * ASCII hex pairs with an XOR check, decoded by DecodePairs and built by their Frame methods;
 * Chipi runs a byte-by-byte mode machine; EM-Marin reads modem-line states together with control
 * bytes. nextRaw, nextStatus and rawAnswerTo entries are cleared after one use, while silent stays
 * set.
 */
#include "support/SerialDevices.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "protocol/Atr.h"

namespace kx {

namespace {

// Only uppercase hex digits count, so a frame written in lowercase is rejected as malformed.
int HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal pairs; nullopt when a character is not a digit.
std::optional<Bytes> DecodePairs(std::span<const std::uint8_t> chars) {
  // An odd count cannot form pairs, so the whole frame is rejected rather than losing its last
  // character.
  if (chars.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < chars.size(); i += 2) {
    const int high = HexDigit(chars[i]);
    const int low = HexDigit(chars[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "3F" gives high 3 and low 15, so the byte is 0x3F.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// A frame ends with the XOR of its earlier bytes, so XOR over the whole frame is 0 when the check
// is right.
std::uint8_t Xor(const Bytes& bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

// Bits of the first data byte in the reply to command 0x17.
constexpr std::uint8_t kGemStatusPresent = 0x04;
constexpr std::uint8_t kGemStatusPowered = 0x02;
constexpr std::uint8_t kGemStatusT1 = 0x08;

}  // namespace

// Writes uppercase digits to match HexDigit; for example, 0x5A appends '5' then 'A'.
void AppendHexPair(Bytes& out, std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back(static_cast<std::uint8_t>(kDigits[byte >> 4]));
  out.push_back(static_cast<std::uint8_t>(kDigits[byte & 0x0F]));
}

// --- GemCore ---

Bytes GemCoreDevice::Frame(std::uint8_t status, const Bytes& data) {
  // LEN counts the status byte plus the data. For an empty reply with status 0x12 the body is 60
  // 01 12, and its check is 0x60^0x01^0x12 = 0x73. It goes out as the characters "60011273"
  // followed by a raw 03.
  Bytes body = {0x60, static_cast<std::uint8_t>(data.size() + 1), status};
  body.insert(body.end(), data.begin(), data.end());
  body.push_back(Xor(body));
  Bytes out;
  for (std::uint8_t b : body) AppendHexPair(out, b);
  out.push_back(0x03);
  return out;
}

// DSR follows DTR, so the reader looks present only while the host raises DTR.
void GemCoreDevice::ModemChanged(DeviceEnd& end) {
  end.SetCts(false);
  end.SetDsr(end.Dtr());
}

void GemCoreDevice::Received(DeviceEnd& end, std::span<const std::uint8_t> bytes,
                             const kx::Frame& frame) {
  const kx::Frame mine{9600, Parity::kNone};
  // Bytes that are dropped here never reach input_, but a partial frame already gathered is kept.
  if (frame.baud != 0 && !(frame == mine)) return;  // garbled at another frame
  for (std::uint8_t b : bytes) {
    if (b != 0x03) {
      input_.push_back(b);
      continue;
    }
    // Input builds up across calls until the raw 03 terminator.
    const auto frameBytes = DecodePairs(input_);
    input_.clear();
    // LEN counts the bytes between itself and the check, so a valid frame has LEN + 3 bytes in
    // all, and the XOR over all of them, check included, is 0.
    if (!frameBytes || frameBytes->size() < 3 || (*frameBytes)[0] != 0x60 ||
        (*frameBytes)[1] + 3u != frameBytes->size() || Xor(*frameBytes) != 0) {
      end.Send(Frame(0x12, {}), mine, 5);  // the reader rejects a malformed frame
      continue;
    }
    // Strips 60, LEN and the check; body[0] is the command byte.
    const Bytes body(frameBytes->begin() + 2, frameBytes->end() - 1);
    commands.push_back(body);
    Answer(end, body);
  }
}

void GemCoreDevice::Answer(DeviceEnd& end, const Bytes& body) {
  const kx::Frame mine{9600, Parity::kNone};
  // A silent device still logs the command in Received; it only withholds the reply.
  if (silent) return;
  // The raw bytes replace the whole framed reply, and a pending nextStatus stays for the next
  // reply.
  if (nextRaw) {
    end.Send(*nextRaw, mine, 5);
    nextRaw.reset();
    return;
  }
  std::uint8_t status = 0x00;
  Bytes data;
  const std::uint8_t command = body[0];
  // 0x22 returns the name, 0x12 powers the card and returns its ATR, 0x11 powers it off and 0x17
  // reports status; status FB means no card.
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
    // For example, a card that is present, powered and T=1 gives 0x04|0x02|0x08 = 0x0E.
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
  // Overrides the status that was computed; the data is still sent.
  if (nextStatus) {
    status = *nextStatus;
    nextStatus.reset();
  }
  end.Send(Frame(status, data), mine, 5);
}

// --- CyberMouse ---

Bytes CyberMouseDevice::Frame(std::uint16_t status, const Bytes& data) {
  // Lengths up to 254 fit one byte. Longer data uses FF followed by a 16-bit big-endian length, so
  // 300 bytes give FF 01 2C. The fields are hex-encoded between a raw 02 and 03.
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
  // Records DTR at attach, so a DTR that is already high does not count as a rising edge.
  dtr_ = end.Dtr();
  ModemChanged(end);
}

void CyberMouseDevice::ModemChanged(DeviceEnd& end) {
  end.SetCts(false);
  end.SetDsr(false);
  const bool dtr = end.Dtr();
  // Only a low-to-high change of DTR announces the reader.
  if (dtr && !dtr_ && startUpMessage) {
    // Powered by DTR: the reader starts at 9600 baud and announces itself.
    baud_ = 9600;
    // Drops any partial frame, since the reader has just restarted.
    input_.clear();
    end.Send(Frame(0xFF00, {0x12}), kx::Frame{baud_, Parity::kNone}, 20);
  }
  dtr_ = dtr;
}

void CyberMouseDevice::Insert(DeviceEnd& end, EmulatedCard inserted) {
  card = std::move(inserted);
  // Event frames go out at the current speed with no delay.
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
  // baud_ becomes 28800 after command 03, so from then on only frames at that speed are accepted.
  if (frame.baud != 0 && !(frame == kx::Frame{baud_, Parity::kNone})) return;
  for (std::uint8_t b : bytes) {
    // A start byte drops whatever came before it, so garbage between frames is ignored.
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
    // Bad frames get no reply at all, unlike on GemCore.
    if (!fields || fields->size() < 4 || (*fields)[0] != 0x01 || Xor(*fields) != 0) continue;
    std::size_t length = (*fields)[2];
    std::size_t at = 3;
    if (length == 0xFF) {
      // The extended form needs 01, the command, FF, two length bytes and a check.
      if (fields->size() < 6) continue;
      length = static_cast<std::size_t>((*fields)[3] << 8 | (*fields)[4]);
      at = 5;
    }
    // For example, 01 80 00 plus a check has length 0 at index 3, and 3 + 0 + 1 = 4 matches the
    // frame size.
    if (at + length + 1 != fields->size()) continue;
    const Bytes data(fields->begin() + static_cast<std::ptrdiff_t>(at),
                     fields->begin() + static_cast<std::ptrdiff_t>(at + length));
    Bytes logged = {(*fields)[1]};
    logged.insert(logged.end(), data.begin(), data.end());
    commands.push_back(logged);
    // Faults apply in order: silence, then nextRaw, then a one-time raw answer for this command
    // byte.
    if (silent) continue;
    if (nextRaw) {
      end.Send(*nextRaw, kx::Frame{baud_, Parity::kNone}, 5);
      nextRaw.reset();
      continue;
    }
    if (const auto raw = rawAnswerTo.find((*fields)[1]); raw != rawAnswerTo.end()) {
      end.Send(raw->second, kx::Frame{baud_, Parity::kNone}, 5);
      rawAnswerTo.erase(raw);
      continue;
    }
    Answer(end, (*fields)[1], data);
  }
}

void CyberMouseDevice::Answer(DeviceEnd& end, std::uint8_t command, const Bytes& data) {
  switch (command) {
    case 0x03:
      Reply(end, 0x9000, {});
      // Reply already went out at 9600 because baud_ changes only afterwards.
      baud_ = 28800;  // after the reply, at the new speed
      return;
    case 0x01: {
      // The identity is 16 space-padded bytes: up to 10 characters of the name, with card presence
      // in the last byte.
      Bytes identity(16, ' ');
      for (std::size_t i = 0; i < 10 && i < name.size(); ++i) {
        identity[i] = static_cast<std::uint8_t>(name[i]);
      }
      identity[15] = card ? 0x01 : 0x00;
      Reply(end, 0x9000, identity);
      return;
    }
    case 0x80:
      // 6002 is the reply when no card is inserted.
      if (!card) return Reply(end, 0x6002, {});
      return Reply(end, 0x9000, card->atr);
    case 0x81:
      return Reply(end, 0x9000, {});
    case 0xA0: {
      if (!card) return Reply(end, 0x6002, {});
      if (data.size() < 6) return Reply(end, 0x6700, {});
      // CLA INS P1 P2 Lc data Le: the card sees the command without the zero Lc and Le.
      const std::size_t lc = data[4];
      // For example, Lc 3 means 4 header bytes, Lc, 3 data bytes and Le, which makes 9 = 6 + 3.
      // With data present the Le byte is dropped; with Lc 0 the APDU is the header plus Le.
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
      // Lc 0 and Le 0 keep only the last two bytes, the status word, as GemCore does for T=0.
      if (lc == 0 && data[5] == 0 && answer.size() > 2)
        answer.erase(answer.begin(), answer.end() - 2);
      return Reply(end, 0x9000, answer);
    }
    default:
      // Any other command is answered with 6F00.
      return Reply(end, 0x6F00, {});
  }
}

// --- Chipi ---

void ChipiDevice::Out(DeviceEnd& end, const Bytes& bytes) {
  // All Chipi output is at 19200 with a 1 ms delay; an empty answer or silent mode sends nothing.
  if (!silent && !bytes.empty()) end.Send(bytes, kx::Frame{19200, Parity::kNone}, 1);
}

void ChipiDevice::Insert(DeviceEnd& end) {
  cardIn = true;
  // Insert and Remove send their events even while the device is silent.
  const Bytes event = {0x23, 0x31};
  end.Send(event, kx::Frame{19200, Parity::kNone});
}

void ChipiDevice::Remove(DeviceEnd& end) {
  cardIn = false;
  const Bytes event = {0x0F};
  end.Send(event, kx::Frame{19200, Parity::kNone});
}

void ChipiDevice::Received(DeviceEnd& end, std::span<const std::uint8_t> bytes,
                           const kx::Frame& frame) {
  if (frame.baud != 0 && !(frame == kx::Frame{19200, Parity::kNone})) return;
  for (std::uint8_t b : bytes) {
    switch (mode_) {
      case Mode::kArmed:
        // The byte after arming is consumed: 01 enters transparent mode, and any other value goes
        // back to command mode without being run as a command.
        mode_ = b == 0x01 ? Mode::kTransparent : Mode::kCommand;
        continue;
      case Mode::kTransparent:
        // In transparent mode every byte other than 00 goes straight to the card and the card's
        // answer goes back at once; a 00 waits for the next byte.
        if (b == 0x00) {
          mode_ = Mode::kTransparentEscape;
        } else {
          Bytes answer;
          toCard.push_back(b);
          card.Take(b, answer);
          Out(end, answer);
        }
        continue;
      case Mode::kTransparentEscape:
        if (b == 0xFF) {  // a data byte 00
          Bytes answer;
          toCard.push_back(0x00);
          card.Take(0x00, answer);
          Out(end, answer);
          mode_ = Mode::kTransparent;
          continue;
        }
        mode_ = Mode::kCommand;  // the 00 ended the exchange; b begins a command
        // Keeps the 00 so that b becomes the second byte of an escape command.
        command_ = {0x00};
        break;
      case Mode::kCommand:
        break;
    }
    // Command runs after each byte and returns without clearing while the command is still
    // incomplete.
    command_.push_back(b);
    if (command_.size() == 2 && command_[0] == 0x00 && command_[1] == 0x00) {
      command_ = {0x00};  // the 00 that ends an exchange, then a new command's escape
    }
    Command(end);
  }
}

void ChipiDevice::Command(DeviceEnd& end) {
  const Bytes& c = command_;
  // 41 acknowledges and enters transparent mode; 61 acknowledges and arms, so the next byte
  // chooses the mode.
  if (c[0] == 0x41 || c[0] == 0x61) {
    Out(end, {0x06});
    mode_ = c[0] == 0x41 ? Mode::kTransparent : Mode::kArmed;
    command_.clear();
    return;
  }
  if (c[0] == 0x4B) {
    // A bare 4B command waits for four bytes and records the third one as a state code.
    if (c.size() < 4) return;
    stateCodes.push_back(c[2]);
    Out(end, {0x06});
    command_.clear();
    return;
  }
  // Bytes that cannot start a command are discarded one at a time.
  if (c[0] != 0x00) {
    command_.clear();
    return;
  }
  if (c.size() < 2) return;
  if (c[1] != 0x21 && c[1] != 0x48 && c[1] != 0x4B) {
    command_.erase(command_.begin());  // a 00 that only ended an exchange
    // Runs again on the remainder, so 00 41 is handled as a 41 command.
    Command(end);
    return;
  }
  if (c[1] == 0x21) {
    Bytes answer = {0x21};
    // Sends a frame of another type and counts down, so the host must skip frames before the ATR.
    if (otherFramesBeforeAtr > 0) {
      --otherFramesBeforeAtr;
      answer.insert(answer.end(), {0x77, 0x01, 0xAA, 0xBB});
    } else if (cardIn) {
      // The ATR frame is 21 08 LEN ATR XOR; the default ATR 3B 00 gives 21 08 02 3B 00 3B.
      card.Reset();
      answer.push_back(0x08);
      answer.push_back(static_cast<std::uint8_t>(atr.size()));
      answer.insert(answer.end(), atr.begin(), atr.end());
      answer.push_back(Xor(atr));
    } else {
      // With no card the answer is 21 55 00 00.
      answer.insert(answer.end(), {0x55, 0x00, 0x00});
    }
    Out(end, answer);
    command_.clear();
    return;
  }
  if (c[1] == 0x48) {
    // 00 48 LEN data check is complete at LEN + 4 bytes. A wrong check clears the command without
    // an acknowledgement.
    if (c.size() < 3 || c.size() < 4u + c[2]) return;
    loaded_.assign(c.begin() + 3, c.end() - 1);
    if (Xor(loaded_) == c.back()) Out(end, {0x06});
    command_.clear();
    return;
  }
  if (c[1] == 0x4B) {
    // 00 4B x p y is complete at five bytes, with the parameter p in c[3].
    if (c.size() < 5) return;
    const std::uint8_t p = c[3];
    Bytes answer = {0x06};
    // A state code (4B 01 s s) right after the 00 that ended an exchange: its values are not
    // those of the execute parameters.
    if (p == 0x10 || p == 0x11 || p == 0x12 || p == 0x13 || p == 0x16) stateCodes.push_back(p);
    if (p == 0x00 && !loaded_.empty()) speedByte = loaded_[0];
    // Only a 9-byte load is copied, over the first 9 of the 11 config bytes; 0B in the 21 answer
    // is that size.
    if (p == 0x20 && loaded_.size() == 9) std::copy(loaded_.begin(), loaded_.end(), config.begin());
    if (p == 0x21) {
      answer.insert(answer.end(), {0x40, 0x08, 0x0B});
      answer.insert(answer.end(), config.begin(), config.end());
      answer.push_back(Xor(config));
    }
    if (p == 0x99) {
      // Reports the name with its length and its XOR, after 49 00.
      answer.insert(answer.end(), {0x49, 0x00, static_cast<std::uint8_t>(name.size())});
      answer.insert(answer.end(), name.begin(), name.end());
      answer.push_back(Xor(Bytes(name.begin(), name.end())));
    }
    Out(end, answer);
    command_.clear();
    return;
  }
  command_.clear();
}

// --- EM-Marin ---

kx::Frame EMMarinDevice::CardFrame() const {
  // Fast mode picks 115200, otherwise 9600; an inverse card uses odd parity, otherwise even.
  return kx::Frame{fast_ ? 115200u : 9600u, inverse ? Parity::kOdd : Parity::kEven};
}

void EMMarinDevice::SetCard(DeviceEnd& end, bool in) {
  cardIn = in;
  end.SetRlsd(in);
}

void EMMarinDevice::ModemChanged(DeviceEnd& end) {
  // CTS shows RTS inverted, DSR the deactivated state and RLSD card presence.
  end.SetCts(!end.Rts());
  end.SetDsr(deactivated_);
  end.SetRlsd(cardIn);
}

void EMMarinDevice::Received(DeviceEnd& end, std::span<const std::uint8_t> bytes,
                             const kx::Frame& frame) {
  const bool rts = end.Rts();
  const bool dtr = end.Dtr();
  const kx::Frame control115200{115200, Parity::kEven};
  for (std::uint8_t b : bytes) {
    // The I/O line carries every byte back to the host as it was sent, except while both
    // control lines are clear (the fast-mode toggle).
    if (echo && (rts || dtr)) {
      // The corrupt byte replaces one echo only, and the echo goes back in the frame the byte
      // arrived in.
      const std::uint8_t back = corruptEcho ? *corruptEcho : b;
      corruptEcho.reset();
      end.Send(std::span(&back, 1), frame);
    }
    // DF needs RTS and DTR plus the 115200 even control frame; it deactivates the card and leaves
    // fast mode.
    if (rts && dtr && b == 0xDF && frame == control115200) {
      controls.push_back(b);
      deactivated_ = true;
      fast_ = false;
      end.SetDsr(true);
    } else if (rts && !dtr && deactivated_ && b == 0x9B && frame == control115200) {
      controls.push_back(b);
      deactivated_ = false;
      end.SetDsr(false);
    } else if (!rts && !dtr && b == 0x13 && frame == control115200) {
      controls.push_back(b);
      fast_ = !fast_;
    } else if (!rts && dtr && b == 0x57) {
      controls.push_back(b);
      if (!cardIn || deactivated_) continue;
      card.Reset();
      Bytes answer = atr;
      // The ATR is converted before the noise bytes are put in front, so the 00 bytes are sent
      // unconverted.
      if (inverse) ConvertInverse(answer.data(), answer.size());
      answer.insert(answer.begin(), noiseBeforeAtr, 0x00);
      end.Send(answer, CardFrame(), 2);
    } else if (rts && !dtr && !deactivated_ && cardIn) {
      // A card byte: it reaches the card only in the card's own frame.
      const kx::Frame cardFrame = CardFrame();
      // A byte in another frame has already been echoed but never reaches the card.
      if (frame.baud != cardFrame.baud || frame.parity != cardFrame.parity) continue;
      std::uint8_t c = b;
      if (inverse) ConvertInverse(&c, 1);
      toCard.push_back(c);
      Bytes answer;
      card.Take(c, answer);
      if (answer.empty()) continue;
      if (inverse) ConvertInverse(answer.data(), answer.size());
      end.Send(answer, cardFrame, 1);
    }
  }
}

// --- Pseudo-terminal host ---

PtyDeviceHost::PtyDeviceHost(int master, LineDevice& device) : master_(master), device_(device) {
  // Packet mode puts a status byte before every read from the master; TIOCPKT_DATA means data
  // follows.
  int on = 1;
  ::ioctl(master_, TIOCPKT, &on);
  // Attach runs before the thread starts, so the modem lines are set before the first read.
  device_.Attach(*this);
  thread_ = std::thread([this] { Run(); });
}

PtyDeviceHost::~PtyDeviceHost() {
  // The poll timeout of 20 ms lets the thread see stop_ soon, so join does not wait on a blocked
  // read.
  stop_ = true;
  thread_.join();
  int off = 0;
  ::ioctl(master_, TIOCPKT, &off);
}

// Frame and delay are ignored: the bytes are written at once, and the result of write is not
// checked.
void PtyDeviceHost::Send(std::span<const std::uint8_t> bytes, const Frame&, std::uint32_t) {
  if (!bytes.empty()) (void)!::write(master_, bytes.data(), bytes.size());
}

void PtyDeviceHost::Schedule(std::uint32_t delayMs, std::function<void()> action) {
  // Blocks the calling thread for the delay, then runs the action on that same thread.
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
      // DTR drops and rises with ModemChanged after each change, so CyberMouse sees a rising edge
      // and announces itself again.
      if (buffer[0] & TIOCPKT_FLUSHREAD) {
        // The host purged its line: the restart pulse of DTR.
        dtr_ = false;
        device_.ModemChanged(*this);
        dtr_ = true;
        device_.ModemChanged(*this);
      }
      continue;
    }
    // Skips the packet status byte; baud 0 tells the device that no speed is known, so its frame
    // check accepts the bytes.
    device_.Received(*this, std::span(buffer + 1, static_cast<std::size_t>(n - 1)),
                     Frame{0, Parity::kNone});
  }
}

}  // namespace kx
