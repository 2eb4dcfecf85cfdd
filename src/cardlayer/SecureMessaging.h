// Descriptor-driven ISO/IEC 7816-4 secure messaging. A descriptor list of 16-bit words names the
// data objects of a protected command and response: word 0 holds the global flags G, then
// rules of one to six words follow (rule word F * 256 + tag, [tag], [options], [algorithm],
// [length], [indicator]). Four keys go with it: k1 the MAC key, k2 the MAC IV or counter, k3
// the encryption key, k4 the encryption IV or counter. Counters and chained MACs are written
// into k2 and k4 in place, so the owner of the key bytes sees them advance.
//
// Every descriptor word is read with its bounds checked, and response objects come from
// outside: every length is checked before use. Failures raise SMException with codes 0 to 15.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cardlayer/BlockAlgorithm.h"
#include "cardlayer/EncryptionAlgorithm.h"

namespace kx {

struct SmKey {
  std::uint8_t* data = nullptr;  // null when length is 0
  std::size_t length = 0;
};
// k1 .. k4.
struct SmKeys {
  SmKey mac, macIv, enc, encIv;
};

// One rule of a descriptor list.
struct SmRule {
  std::uint8_t flags = 0;
  std::uint32_t tag = 0;
  std::uint16_t options = 0;
  bool hasAlgorithm = false;
  AlgorithmWord algorithm;
  bool hasLength = false;
  std::int16_t length = 0;
  bool hasIndicator = false;
  std::uint8_t indicator = 0;

  std::uint8_t kind() const { return flags & 0x03; }
  bool commandOnly() const { return (flags & 0x04) != 0; }
  bool responseOnly() const { return (flags & 0x08) != 0; }
  bool notMaced() const { return (flags & 0x40) != 0; }
};

struct SmDescriptors {
  std::uint8_t globals = 0;
  std::vector<SmRule> rules;  // rules with F = 0 are left out
};

// Parses a list; an empty list, a rule running past the end of the list, a MAC rule whose
// length word is not 1 to the full MAC length: code 0.
SmDescriptors ParseSmDescriptors(std::span<const std::uint16_t> list);

class SecureMessaging {
 public:
  enum Direction { kCommand, kResponse };
  static constexpr std::uint32_t kNoLe = 65535;
  static constexpr std::size_t kMaxLc = 10000;

  // Replaces the Lc plain bytes at data by the protected body (at most capacity bytes) and
  // returns its length; cla gets 0x08 or 0x0C. le is kNoLe when the command has none.
  std::size_t WrapCommand(std::span<const std::uint16_t> list, const SmKeys& keys,
                          std::uint8_t& cla, std::uint8_t ins, std::uint16_t p1p2, std::size_t lc,
                          std::uint8_t* data, std::size_t capacity, std::uint32_t le);
  // Replaces the response objects (without SW) by the plain data and returns their length.
  // outcome: 0x01 all rules matched, 0x04 decrypted, 0x08 plain data, 0x10 status object,
  // 0x20 MAC verified.
  std::size_t UnwrapResponse(std::span<const std::uint16_t> list, const SmKeys& keys,
                             std::uint8_t* buffer, std::size_t length, std::uint16_t sw,
                             std::uint8_t& outcome);
  // The body bytes the rules of a direction produce for data of that length. Strict: the
  // errors of wrapping (codes 0, 1, 3). Lenient: never raises (a malformed list counts 0, a
  // short length word takes what remains), for sizing responses.
  static std::uint64_t WrappedSize(std::span<const std::uint16_t> list, Direction direction,
                                   std::uint32_t dataLength, std::uint32_t le,
                                   bool lenient = false);

 private:
  void SetUp(const SmDescriptors& d, const SmKeys& keys, Direction direction);
  void Absorb(const std::uint8_t* bytes, std::size_t length);
  // The checks and counter step before a data object is encrypted or decrypted.
  void PrepareCipher(const SmRule& rule);
  std::size_t FinishMac(std::uint8_t mac[16]);

  SmKeys keys_;
  std::uint8_t globals_ = 0;
  std::uint8_t counterState_ = 0;
  bool macRunning_ = false;
  bool padPending_ = false;
  BlockMac mac_;
};

// The secure-messaging encryptor of a reader: every command and response passes through the
// engine with its own copy of the descriptors and keys (cut to 32, 16, 32 and 16 bytes), so
// counters persist from message to message.
class SMEncryptor : public EncryptionAlgorithm, private SecureMessaging {
 public:
  static constexpr std::uint8_t kAlgorithmNumber = 0xF0;
  SMEncryptor(std::span<const std::uint16_t> list, std::span<const std::uint8_t> k1,
              std::span<const std::uint8_t> k2, std::span<const std::uint8_t> k3,
              std::span<const std::uint8_t> k4);

  void Start(EncryptionParameters&, const std::uint8_t*, std::size_t, const std::uint8_t*,
             std::size_t) override {}
  void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) override;
  std::uint32_t CommandOverhead(std::uint32_t lc, std::int32_t le) const override;
  std::uint32_t ResponseOverhead(std::int32_t le) const override;
  bool SetDescriptors(const std::uint16_t* list, std::size_t count) override;
  std::uint8_t QueryFlag() const override { return outcome_; }

  // The key bytes as they stand (counters and chained MACs included).
  std::span<const std::uint8_t> key(int index) const { return {storage_[index], lengths_[index]}; }

 private:
  SmKeys Keys();
  std::vector<std::uint16_t> list_;
  std::uint8_t outcome_ = 0;
  std::uint8_t storage_[4][32] = {};
  std::size_t lengths_[4] = {};
};

}  // namespace kx
