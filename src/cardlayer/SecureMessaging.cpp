/*
 * Wraps command APDUs into secure-messaging data objects, and unwraps and verifies response
 * objects, following a list of 16-bit descriptor words. ParseSmDescriptors turns the list into
 * global bits and ordered rules, and WrappedSize predicts the wrapped size without keys. SetUp
 * copies the keys, applies the counter and IV-sharing bits and starts the MAC; WrapCommand and
 * UnwrapResponse then feed it object by object through Absorb and close it with FinishMac.
 * SMEncryptor keeps the list and up to four key buffers and applies these steps to whole APDU
 * buffers, going extended and fixing Le when wrapping makes them grow. Failures throw SMException
 * with a numeric code.
 */
#include "cardlayer/SecureMessaging.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "crypto/ConstantTime.h"
#include "protocol/BerTlv.h"
#include "protocol/CommandApdu.h"

namespace kx {

namespace {

// Every secure-messaging failure leaves through here as an SMException carrying the numeric code.
[[noreturn]] void Fail(std::uint32_t code) { throw SMException(code); }

// Tags below 0x100 take one byte and others two, matching what AppendObject writes.
std::size_t ObjectTagBytes(std::uint32_t tag) { return tag < 0x100 ? 1 : 2; }

std::size_t ObjectSize(std::uint32_t tag, std::uint64_t value) {
  // Example: a tag 0x8E object with an 8-byte MAC takes 1 + 1 + 8 = 10 bytes, since BER lengths
  // below 128 take one byte.
  return ObjectTagBytes(tag) + tlv::LengthBytes(static_cast<std::uint32_t>(value)) + value;
}

// A rule marked for responses only is skipped when wrapping commands, and one marked for commands
// only is skipped when unwrapping.
bool Applies(const SmRule& r, SecureMessaging::Direction direction) {
  return direction == SecureMessaging::kCommand ? !r.responseOnly() : !r.commandOnly();
}

// A response rule with options 0x08 / 0x10 applies only without / with a data object.
bool AppliesToResponse(const SmRule& r, bool carriesData) {
  if (!Applies(r, SecureMessaging::kResponse)) return false;
  if ((r.options & 0x08) != 0 && carriesData) return false;
  if ((r.options & 0x10) != 0 && !carriesData) return false;
  return true;
}

// Plain bytes a data rule takes from `remaining` (the length word, negative counting from the
// end; option 0x04 takes the rest when fewer remain). Lenient sizing clamps instead of failing.
std::size_t TakeLength(const SmRule& r, std::size_t remaining, bool lenient) {
  // Without a length word the rule takes everything left. With 10 bytes remaining: length -2 takes
  // 8. Length 12 fails with code 3, unless lenient sizing or option 0x04 applies, either of which
  // takes 10. Length -12 fails unless lenient, which takes 0.
  if (!r.hasLength) return remaining;
  std::int64_t l = r.length >= 0 ? r.length : std::int64_t(remaining) + r.length;
  if (l < 0) {
    if (!lenient) Fail(3);
    l = 0;
  }
  if (std::uint64_t(l) > remaining) {
    if (!lenient && (r.options & 0x04) == 0) Fail(3);
    l = static_cast<std::int64_t>(remaining);
  }
  return static_cast<std::size_t>(l);
}

void AppendObject(std::vector<std::uint8_t>& out, std::uint32_t tag, const std::uint8_t* value,
                  std::size_t length) {
  // Two-byte tags go out high byte first.
  if (tag >= 0x100) out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(tag));
  tlv::AppendLength(out, static_cast<std::uint32_t>(length));
  if (length != 0) out.insert(out.end(), value, value + length);
}

// Offsets into the response bytes; from lets the MAC start at the end of the previous object, so
// bytes lying between objects are authenticated too.
struct ResponseObject {
  std::uint32_t tag;
  std::size_t from;  // end of the previous object (padding included)
  std::size_t valueStart, length;
  std::size_t end() const { return valueStart + length; }
};

std::vector<ResponseObject> ParseObjects(std::span<const std::uint8_t> bytes) {
  std::vector<ResponseObject> objects;
  std::size_t pos = 0;
  try {
    // Parsing stops when ReadElement yields no element; a malformed element is reported as code 5
    // rather than as a TLV error.
    while (auto e = tlv::ReadElement(bytes, pos, bytes.size())) {
      objects.push_back(
          {e->tag, objects.empty() ? 0 : objects.back().end(), e->valueStart, e->length});
      pos = e->valueEnd();
    }
  } catch (const TLVException&) {
    Fail(5);
  }
  return objects;
}

}  // namespace

SmDescriptors ParseSmDescriptors(std::span<const std::uint16_t> list) {
  // An empty list has no globals word and fails with code 0, as does a rule whose words run past
  // the end of the list.
  if (list.empty()) Fail(0);
  SmDescriptors d;
  d.globals = static_cast<std::uint8_t>(list[0]);
  std::size_t i = 1;
  auto next = [&]() -> std::uint16_t {
    if (i >= list.size()) Fail(0);
    return list[i++];
  };
  while (i < list.size()) {
    const std::uint16_t word = next();
    SmRule r;
    r.flags = static_cast<std::uint8_t>(word >> 8);
    // A zero flags byte marks an unused word, which is skipped together with its tag byte.
    if (r.flags == 0) continue;
    r.tag = word & 0xFF;
    // Tag byte 0 means the full tag follows in the next word, which is how two-byte tags are
    // described.
    if (r.tag == 0) r.tag = next();
    if (r.flags & 0x80) r.options = next();
    if (r.kind() == 1 || r.kind() == 2) {
      r.algorithm.word = next();
      // A data rule with algorithm word 0 carries its data in plain.
      r.hasAlgorithm = r.kind() == 2 || r.algorithm.word != 0;
    }
    if (r.flags & 0x10) {
      r.hasLength = true;
      // The length is signed: word 0xFFFE reads as -2, which TakeLength counts back from the end
      // of the data.
      r.length = static_cast<std::int16_t>(next());
    }
    if (r.flags & 0x20) {
      r.hasIndicator = true;
      r.indicator = static_cast<std::uint8_t>(next());
    }
    // A MAC rule may shorten its MAC but not lengthen it: its length must lie between 1 and the
    // algorithm's MAC length.
    if (r.kind() == 2 && r.hasLength &&
        (r.length < 1 || std::size_t(r.length) > r.algorithm.macLength())) {
      Fail(0);
    }
    d.rules.push_back(r);
  }
  return d;
}

std::uint64_t SecureMessaging::WrappedSize(std::span<const std::uint16_t> list, Direction direction,
                                           std::uint32_t dataLength, std::uint32_t le,
                                           bool lenient) {
  // A list holding only the globals word describes no objects, so wrapping adds nothing.
  if (list.size() == 1) return 0;
  SmDescriptors d;
  try {
    d = ParseSmDescriptors(list);
  } catch (const SMException&) {
    // Lenient sizing treats an unreadable list as adding nothing instead of throwing.
    if (lenient) return 0;
    throw;
  }
  const bool carries = dataLength > 0;
  std::uint64_t size = 0;
  std::size_t remaining = dataLength;
  for (const SmRule& r : d.rules) {
    if (direction == kCommand ? !Applies(r, kCommand) : !AppliesToResponse(r, carries)) continue;
    switch (r.kind()) {
      case 2:
        // A MAC object is sized from the rule's length when one is given, else from the
        // algorithm's full MAC length.
        size += ObjectSize(r.tag, r.hasLength ? std::size_t(r.length) : r.algorithm.macLength());
        break;
      case 3:
        // A response carries a 2-byte status. A command carries Le in 1 byte below 256 and in 2
        // bytes otherwise, and no object at all without Le.
        if (direction == kResponse) {
          size += ObjectSize(r.tag, 2);
        } else if (le != kNoLe) {
          size += ObjectSize(r.tag, le < 256 ? 1 : 2);
        }
        break;
      case 1: {
        const std::size_t l = TakeLength(r, remaining, lenient);
        remaining -= l;
        // An empty data field under option 0x01 yields no object at all.
        if (l == 0 && (r.options & 0x01) != 0) break;
        std::uint64_t value = l;
        if (r.hasAlgorithm && r.algorithm.keyLength() != 0) {
          const std::size_t b = r.algorithm.block();
          // Padding always adds at least one byte: with block 8, 5 bytes become 8 and 16 bytes
          // become 24. Without padding, a length that is not a whole number of blocks fails with
          // code 1, or is rounded up in lenient sizing. An indicator adds 1, so 5 padded bytes
          // with an indicator make a 9-byte value and an 11-byte object.
          if (r.algorithm.pad()) {
            value = (l / b + 1) * b;
          } else if (l % b != 0) {
            if (!lenient) Fail(1);
            value = (l + b - 1) / b * b;
          }
          if (r.hasIndicator) value += 1;
        }
        size += ObjectSize(r.tag, value);
        break;
      }
      default:
        if (!lenient) Fail(0);
    }
  }
  return size;
}

void SecureMessaging::SetUp(const SmDescriptors& d, const SmKeys& keys, Direction direction) {
  // The keys are copied as lengths and data pointers, so the counter steps and MAC chaining below
  // write into the caller's key bytes and carry over to the next message.
  keys_ = keys;
  globals_ = d.globals;
  // counterState_ keeps the upper four global bits: 0x80 for a shared IV, and 0x40 and 0x20 for
  // pending steps of the cipher and MAC counters.
  counterState_ = d.globals & 0xF0;
  // With global bit 0x80 one IV serves both uses. The MAC IV entry is copied over the cipher one
  // when it has any length, else the reverse, and both counter steps are requested.
  if (d.globals & 0x80) {
    if (keys_.macIv.length != 0) {
      keys_.encIv = keys_.macIv;
    } else {
      keys_.macIv = keys_.encIv;
    }
    counterState_ = 0xE0;
  }
  macRunning_ = false;
  padPending_ = false;
  const SmRule* macRule = nullptr;
  for (const SmRule& r : d.rules) {
    if (r.kind() == 2 && Applies(r, direction)) {
      macRule = &r;
      break;
    }
  }
  // Every key the message will write into must hold what is written, checked before any write.
  if (macRule != nullptr) {
    const AlgorithmWord w = macRule->algorithm;
    ValidateMacWord(w, keys_.mac.length, keys_.macIv.length);
    // Counter steps need a full block of IV, and MAC chaining (global 0x10) needs room in the IV
    // for the whole MAC.
    if ((counterState_ & 0x20) && keys_.macIv.length < w.block()) Fail(13);
    if ((globals_ & 0x10) && keys_.macIv.length < w.macLength()) Fail(13);
  }
  if (counterState_ & 0x40) {
    for (const SmRule& r : d.rules) {
      if (r.kind() == 1 && r.hasAlgorithm && Applies(r, direction) &&
          r.algorithm.keyLength() != 0 && keys_.encIv.length < r.algorithm.block()) {
        Fail(13);
      }
    }
  }
  // Without a MAC rule there is no MAC block size for PrepareCipher to compare with, so the
  // shared-IV bit is dropped and no MAC is started.
  if (macRule == nullptr) {
    counterState_ &= 0x7F;
    return;
  }
  const AlgorithmWord w = macRule->algorithm;
  // The MAC counter is stepped once per message here. With a shared IV the cipher step is
  // cancelled, so the single shared counter is not stepped twice.
  if (counterState_ & 0x20) {
    IncrementCounter(keys_.macIv.data, w.block());
    counterState_ &= static_cast<std::uint8_t>(~0x20);
    if (counterState_ & 0x80) counterState_ &= static_cast<std::uint8_t>(~0x40);
  }
  mac_.Start(w, keys_.mac.data, keys_.macIv.data);
  macRunning_ = true;
}

void SecureMessaging::Absorb(const std::uint8_t* bytes, std::size_t length) {
  if (!macRunning_) Fail(0);
  // padPending_ is set after the header or after an object left out of the MAC, so padding goes in
  // before the next MACed bytes.
  if (padPending_) mac_.Pad();
  padPending_ = false;
  mac_.Update(bytes, length);
}

std::size_t SecureMessaging::FinishMac(std::uint8_t mac[16]) {
  if (!macRunning_) Fail(8);
  const std::size_t n = mac_.Finish(mac);
  // With global bit 0x10 this MAC becomes the MAC IV of the next message.
  if (globals_ & 0x10) std::memcpy(keys_.macIv.data, mac, n);
  macRunning_ = false;
  return n;
}

void SecureMessaging::PrepareCipher(const SmRule& rule) {
  const AlgorithmWord w = rule.algorithm;
  ValidateCipherWord(w, keys_.enc.length, keys_.encIv.length);
  // A shared IV requires the cipher to use the MAC's block size.
  if ((counterState_ & 0x80) && mac_.word().block() != w.block()) Fail(14);
  // The cipher counter is stepped only for the first encrypted object of the message, because the
  // bit is cleared afterwards.
  if (counterState_ & 0x40) {
    if (keys_.encIv.length < w.block()) Fail(13);
    IncrementCounter(keys_.encIv.data, w.block());
    counterState_ &= static_cast<std::uint8_t>(~0x40);
  }
}

std::size_t SecureMessaging::WrapCommand(std::span<const std::uint16_t> list, const SmKeys& keys,
                                         std::uint8_t& cla, std::uint8_t ins, std::uint16_t p1p2,
                                         std::size_t lc, std::uint8_t* data, std::size_t capacity,
                                         std::uint32_t le) {
  // Sizes are checked before SetUp touches keys or counters, so an oversize command fails without
  // advancing them.
  if (lc > kMaxLc) Fail(2);
  if (WrappedSize(list, kCommand, static_cast<std::uint32_t>(lc), le) > capacity) Fail(2);
  const SmDescriptors d = ParseSmDescriptors(list);
  SetUp(d, keys, kCommand);
  // The plain data are copied because data is also where the wrapped body is written at the end.
  const std::vector<std::uint8_t> plain(data, data + lc);
  // With global bit 0x01 and a running MAC, the header is MACed with CLA bits 0x0C set; otherwise
  // CLA gets only 0x08.
  if (macRunning_ && (globals_ & 0x01)) {
    cla |= 0x0C;
    const std::uint8_t header[4] = {cla, ins, static_cast<std::uint8_t>(p1p2 >> 8),
                                    static_cast<std::uint8_t>(p1p2)};
    mac_.Update(header, 4);
    padPending_ = true;
  } else {
    cla |= 0x08;
  }
  std::vector<std::uint8_t> body;
  std::size_t position = 0;
  for (const SmRule& r : d.rules) {
    if (!Applies(r, kCommand)) continue;
    const std::size_t objectStart = body.size();
    switch (r.kind()) {
      case 2: {
        std::uint8_t mac[16];
        // The MAC closes over everything absorbed so far, so it covers only the objects of earlier
        // rules; continue keeps the MAC object itself out of the MAC. A shorter rule length sends
        // only the leading bytes.
        const std::size_t full = FinishMac(mac);
        AppendObject(body, r.tag, mac, r.hasLength ? std::size_t(r.length) : full);
        continue;
      }
      case 3: {
        if (le == kNoLe) continue;
        const std::uint8_t value[2] = {static_cast<std::uint8_t>(le >> 8),
                                       static_cast<std::uint8_t>(le)};
        // Example: Le 0x20 travels as 20, and Le 0x0100 as 01 00.
        if (le < 256) {
          AppendObject(body, r.tag, value + 1, 1);
        } else {
          AppendObject(body, r.tag, value, 2);
        }
        break;
      }
      case 1: {
        // position walks through the plain data in rule order, with each data rule consuming its
        // share.
        const std::size_t l = TakeLength(r, lc - position, false);
        const std::uint8_t* from = plain.data() + position;
        position += l;
        if (l == 0 && (r.options & 0x01) != 0) continue;
        if (!r.hasAlgorithm) {
          AppendObject(body, r.tag, from, l);
          break;
        }
        PrepareCipher(r);
        // Leaves room for one extra block of padding plus the indicator; for example, 5 bytes with
        // block 8 get 14 bytes.
        std::vector<std::uint8_t> value(l + r.algorithm.block() + 1);
        std::size_t at = 0;
        if (r.hasIndicator) value[at++] = r.indicator;
        if (l != 0) std::memcpy(value.data() + at, from, l);
        const std::size_t n = EncryptData(r.algorithm, keys_.enc.data, keys_.encIv.data,
                                          value.data() + at, l, value.size() - at);
        AppendObject(body, r.tag, value.data(), at + n);
        break;
      }
      default:
        Fail(0);
    }
    // Absorbing from objectStart makes the MAC cover each object's tag and length as well as its
    // value.
    if (r.notMaced()) {
      padPending_ = true;
    } else {
      Absorb(body.data() + objectStart, body.size() - objectStart);
    }
  }
  // The size predicted at the start is checked again against what was actually built.
  if (body.size() > capacity) Fail(2);
  if (!body.empty()) std::memcpy(data, body.data(), body.size());
  return body.size();
}

std::size_t SecureMessaging::UnwrapResponse(std::span<const std::uint16_t> list, const SmKeys& keys,
                                            std::uint8_t* buffer, std::size_t length,
                                            std::uint16_t sw, std::uint8_t& outcome) {
  outcome = 0;
  const SmDescriptors d = ParseSmDescriptors(list);
  const std::span<const std::uint8_t> bytes(buffer, length);
  const std::vector<ResponseObject> objects = ParseObjects(bytes);
  SetUp(d, keys, kResponse);

  // A first pass decides whether the response carries a data object. It walks rules and objects in
  // order and stops at the first data rule whose tag matches; the answer picks which 0x08 and 0x10
  // rules apply.
  bool carries = false;
  for (std::size_t j = 0; const SmRule& r : d.rules) {
    if (!Applies(r, kResponse) || j >= objects.size()) continue;
    if (r.tag != objects[j].tag) continue;
    if (r.kind() == 1) {
      carries = true;
      break;
    }
    ++j;
  }

  // First every object is matched and the MAC over the objects as received is verified; only
  // then is anything decrypted, unpadded or compared.
  struct Match {
    const SmRule* rule;
    const ResponseObject* object;
  };
  std::vector<Match> matches;
  std::size_t j = 0;
  for (const SmRule& r : d.rules) {
    if (!AppliesToResponse(r, carries)) continue;
    if (r.kind() == 0) Fail(0);
    // Rules and objects must match one to one in order, and only an optional data rule (0x01) may
    // be missing. A missing MAC fails with code 6, anything else with 5.
    if (j >= objects.size() || objects[j].tag != r.tag) {
      if (r.kind() == 1 && (r.options & 0x01) != 0) continue;
      Fail(r.kind() == 2 ? 6 : 5);
    }
    const ResponseObject& o = objects[j++];
    // The MAC absorbed from the earlier objects is compared in constant time, and the received
    // length must equal the rule's.
    if (r.kind() == 2) {
      std::uint8_t mac[16];
      const std::size_t full = FinishMac(mac);
      const std::size_t expected = r.hasLength ? std::size_t(r.length) : full;
      if (o.length != expected || !ConstantTimeEqual(mac, buffer + o.valueStart, expected)) {
        Fail(7);
      }
      outcome |= 0x20;
      continue;
    }
    if (r.notMaced()) {
      padPending_ = true;
    } else {
      // Starting at o.from, the end of the previous object, means any bytes between objects are
      // MACed too.
      Absorb(buffer + o.from, o.end() - o.from);
    }
    // The pointers stay valid because neither d.rules nor objects changes after this point.
    matches.push_back({&r, &o});
  }
  // Objects left over after all rules fail with code 5.
  if (j < objects.size()) Fail(5);

  std::vector<std::uint8_t> out;
  for (const Match& m : matches) {
    const SmRule& r = *m.rule;
    const std::uint8_t* value = buffer + m.object->valueStart;
    std::size_t n = m.object->length;
    if (r.kind() == 3) {
      const std::uint16_t status =
          n == 2 ? static_cast<std::uint16_t>(value[0] << 8 | value[1]) : 0;
      // The inner status must equal the outer one, or be 9000 when the outer one is 61xx: outer
      // 6110 with inner 9000 passes.
      if (n != 2 || !(status == sw || (status == 0x9000 && (sw >> 8) == 0x61))) Fail(5);
      outcome |= 0x10;
      continue;
    }
    if (r.kind() != 1) Fail(0);
    std::vector<std::uint8_t> plain;
    if (!r.hasAlgorithm) {
      plain.assign(value, value + n);
      outcome |= 0x08;
    } else {
      if (r.hasIndicator) {
        // The indicator byte must be present and must match before it is stripped.
        if (n == 0 || value[0] != r.indicator) Fail(9);
        ++value;
        --n;
      }
      PrepareCipher(r);
      plain.assign(value, value + n);
      plain.resize(
          DecryptData(r.algorithm, keys_.enc.data, keys_.encIv.data, plain.data(), n, true));
      outcome |= 0x04;
    }
    // A longer result fails with code 2 unless option 0x02 is set, and a shorter one with code 3
    // unless option 0x04 is set.
    if (r.hasLength) {
      if (r.length < 0) Fail(3);
      const auto wanted = static_cast<std::size_t>(r.length);
      if (plain.size() > wanted && (r.options & 0x02) == 0) Fail(2);
      if (plain.size() < wanted && (r.options & 0x04) == 0) Fail(3);
    }
    out.insert(out.end(), plain.begin(), plain.end());
  }
  // Outcome bits: 0x20 MAC verified, 0x10 status checked, 0x08 plain data, 0x04 decrypted data,
  // 0x01 complete.
  outcome |= 0x01;
  // The plain data replace the wrapped bytes from the start of buffer.
  if (out.size() > length) Fail(2);
  if (!out.empty()) std::memcpy(buffer, out.data(), out.size());
  return out.size();
}

// ---- SMEncryptor ----

SMEncryptor::SMEncryptor(std::span<const std::uint16_t> list, std::span<const std::uint8_t> k1,
                         std::span<const std::uint8_t> k2, std::span<const std::uint8_t> k3,
                         std::span<const std::uint8_t> k4)
    : EncryptionAlgorithm(kAlgorithmNumber), list_(list.begin(), list.end()) {
  // Each key is cut to its limit of 32, 16, 32 or 16 bytes; an empty key keeps length 0, and Keys
  // hands it out as null.
  const std::span<const std::uint8_t> keys[4] = {k1, k2, k3, k4};
  const std::size_t limits[4] = {32, 16, 32, 16};
  for (int i = 0; i < 4; ++i) {
    lengths_[i] = std::min(keys[i].size(), limits[i]);
    if (lengths_[i] != 0) std::memcpy(storage_[i], keys[i].data(), lengths_[i]);
  }
}

SmKeys SMEncryptor::Keys() {
  // The returned SmKeys point into storage_, so whatever SecureMessaging writes into the IVs
  // persists in this object.
  auto key = [this](int i) { return SmKey{lengths_[i] != 0 ? storage_[i] : nullptr, lengths_[i]}; };
  return {key(0), key(1), key(2), key(3)};
}

bool SMEncryptor::SetDescriptors(const std::uint16_t* list, std::size_t count) {
  list_.assign(list, list + count);
  return true;
}

std::uint32_t SMEncryptor::CommandOverhead(std::uint32_t lc, std::int32_t le) const {
  const std::uint64_t size =
      WrappedSize(list_, kCommand, lc, le < 0 ? kNoLe : static_cast<std::uint32_t>(le));
  // The overhead is the wrapped size beyond Lc, clamped to 32 bits, or 0 if wrapping makes the
  // data no larger.
  return size > lc ? static_cast<std::uint32_t>(std::min<std::uint64_t>(size - lc, 0xFFFFFFFF)) : 0;
}

std::uint32_t SMEncryptor::ResponseOverhead(std::int32_t le) const {
  const std::uint32_t data = le < 0 ? kNoLe : static_cast<std::uint32_t>(le);
  // Sized leniently, so an unreadable list gives 0 overhead instead of throwing.
  const std::uint64_t size = WrappedSize(list_, kResponse, data, kNoLe, true);
  const std::uint64_t plain = le < 0 ? 0 : data;
  return size > plain
             ? static_cast<std::uint32_t>(std::min<std::uint64_t>(size - plain, 0xFFFFFFFF))
             : 0;
}

void SMEncryptor::EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                                 std::uint16_t capacity) {
  CommandApdu apdu = ParseCommandApdu(buffer, length);
  const SmDescriptors d = ParseSmDescriptors(list_);
  bool leInBody = false;
  // Records whether a command rule places Le inside the body, in which case the outer Le becomes
  // 0.
  for (const SmRule& r : d.rules) leInBody |= r.kind() == 3 && !r.responseOnly();
  const std::uint32_t le = apdu.HasLe() ? static_cast<std::uint32_t>(apdu.Le) : kNoLe;
  // A short APDU whose Lc or expected answer would pass 255 after wrapping is first turned into an
  // extended one, then parsed again.
  if (!apdu.Extended &&
      (std::uint64_t{apdu.Lc} + CommandOverhead(apdu.Lc, apdu.Le) > 255 ||
       (apdu.HasLe() && std::uint64_t(apdu.Le) + ResponseOverhead(apdu.Le) > 255))) {
    length = static_cast<std::uint16_t>(ConvertToExtended(buffer, length, capacity));
    apdu = ParseCommandApdu(buffer, length);
  }
  const bool extended = apdu.Extended != 0;
  // The body goes after the header and the longest Lc field; what follows it must fit too.
  const std::size_t bodyAt = extended ? 7 : 5;
  const std::size_t leBytes = extended ? 2 : 1;
  // Example: a short APDU in a 261-byte buffer leaves 261 - 5 - 1 = 255 bytes for the body.
  if (capacity < bodyAt + leBytes) throw CommsException(swCommandTooLong);
  // At least Lc bytes, so the plain data fit even when the room left in capacity is smaller.
  std::vector<std::uint8_t> body(std::max<std::size_t>(apdu.Lc, capacity - bodyAt - leBytes));
  if (apdu.Lc != 0) std::memcpy(body.data(), apdu.Data, apdu.Lc);
  std::uint8_t cla = buffer[0];
  const std::size_t n = WrapCommand(list_, Keys(), cla, buffer[1],
                                    static_cast<std::uint16_t>(buffer[2] << 8 | buffer[3]), apdu.Lc,
                                    body.data(), capacity - bodyAt - leBytes, le);
  // A short APDU can describe at most 255 body bytes.
  if (!extended && n > 255) throw CommsException(swCommandTooLong);
  std::vector<std::uint8_t> out(buffer, buffer + 4);
  out[0] = cla;
  // The extended form puts a zero byte before a two-byte Lc.
  if (extended) out.push_back(0);
  if (n != 0) {
    if (extended) out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::optional<std::uint32_t> lePrime;
  if (apdu.HasLe()) {
    const std::uint64_t grown = std::uint64_t(apdu.Le) + ResponseOverhead(apdu.Le);
    // Le' is 0 when Le travels in the body, was 0, or outgrows its field; otherwise it is Le plus
    // the response overhead. For example, Le 16 with 14 bytes of overhead gives 30.
    lePrime = leInBody || apdu.Le == 0 || grown > (extended ? 0xFFFFu : 0xFFu)
                  ? 0
                  : static_cast<std::uint32_t>(grown);
  } else if (ResponseOverhead(-1) != 0) {
    lePrime = 0;
  }
  if (lePrime) {
    if (extended) out.push_back(static_cast<std::uint8_t>(*lePrime >> 8));
    out.push_back(static_cast<std::uint8_t>(*lePrime));
  }
  if (out.size() > capacity) throw CommsException(swCommandTooLong);
  std::memcpy(buffer, out.data(), out.size());
  length = static_cast<std::uint16_t>(out.size());
}

bool SMEncryptor::DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) {
  if (length < 2) Fail(5);
  const auto sw = static_cast<std::uint16_t>(buffer[length - 2] << 8 | buffer[length - 1]);
  // A bare error status with no data is left unwrapped, and the call returns false.
  if (length == 2 && sw != 0x9000 && (sw >> 8) != 0x61) return false;
  std::uint8_t outcome = 0;
  const std::size_t n = UnwrapResponse(list_, Keys(), buffer, length - 2u, sw, outcome);
  // The status goes back after the plain data; n is at most length - 2, so it fits.
  buffer[n] = static_cast<std::uint8_t>(sw >> 8);
  buffer[n + 1] = static_cast<std::uint8_t>(sw);
  length = static_cast<std::uint16_t>(n + 2);
  outcome_ = outcome;
  return true;
}

}  // namespace kx
