/*
 * Gives EncryptionParameters its default random source and its key list. The list holds one record
 * per identifier, in the order in which the identifiers were first added.
 */
#include "cardlayer/EncryptionParameters.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "protocol/Codes.h"
#include "protocol/Exceptions.h"

namespace kx {

namespace {

// Random bytes from the operating system.
class SystemRandom : public RandomSource {
 public:
  void Fill(std::uint8_t* out, std::size_t length) override {
    // getrandom may return fewer bytes than asked, so the loop continues until length bytes are
    // filled.
    while (length > 0) {
      const ssize_t got = getrandom(out, length, 0);
      if (got < 0) {
        // An interrupted call is retried, and any other error becomes swInternalError.
        if (errno == EINTR) continue;
        throw CommsException(swInternalError);
      }
      out += got;
      length -= static_cast<std::size_t>(got);
    }
  }
};

}  // namespace

RandomSource& EncryptionParameters::Random() {
  // One instance is shared by every parameters object that does not override Random.
  static SystemRandom system;  // stateless
  return system;
}

void EncryptionParameters::AddKey(std::uint16_t id, const std::uint8_t* bytes, std::size_t length) {
  std::vector<std::uint8_t> copy(bytes, bytes + length);
  // An existing identifier keeps its position, and only its bytes are replaced.
  for (auto& record : keys_) {
    if (record.id == id) {
      record.bytes = std::move(copy);
      return;
    }
  }
  keys_.push_back({id, std::move(copy)});
}

void EncryptionParameters::RemoveKey(std::uint16_t id) {
  std::erase_if(keys_, [id](const KeyRecord& record) { return record.id == id; });
}

const EncryptionParameters::KeyRecord* EncryptionParameters::FindKey(std::uint16_t id) const {
  auto it = std::ranges::find(keys_, id, &KeyRecord::id);
  return it == keys_.end() ? nullptr : &*it;
}

}  // namespace kx
