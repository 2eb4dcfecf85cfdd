// The host-side command layer: builds command APDUs from text templates such as
// "0xC0 0xA2 %c 0 %c %s", exchanges them with the reader of Port, checks the status word and
// unpacks the response data with templates such as "%c %*s %s". Which reader Port names and
// whose encryption parameters its commands use is the owner's business (a ProcessorCardInterface
// with its own readers, or the machine's readers for the libraries).
//
// Command template items (whitespace and commas separate them): a numeric token (its value in
// its byte width), %c %h %a %l (1, 2, 3, 4 bytes of an integer), %f (a double as an IEEE
// single), %s (a NUL-terminated string), %*s (count, then bytes), %*d (count, then integer),
// %Ns and %Nd (count N written in the template). Response templates take the same items plus
// %b (all remaining bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>

namespace kx {

class EncryptionParameters;
class ProcessorCardReader;

// One argument of a command template.
class TemplateArg {
 public:
  enum Kind : std::uint8_t { kInteger, kReal, kString, kBytes };
  template <class T>
  requires std::is_integral_v<T> TemplateArg(T value)
      : kind_(kInteger), integer_(static_cast<std::int64_t>(value)) {}
  TemplateArg(double value) : kind_(kReal), real_(value) {}
  TemplateArg(const char* text) : kind_(kString), text_(text) {}
  TemplateArg(const std::uint8_t* bytes) : kind_(kBytes), bytes_(bytes) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  const char* text() const { return text_; }
  const std::uint8_t* bytes() const { return bytes_; }

 private:
  Kind kind_;
  std::int64_t integer_ = 0;
  double real_ = 0;
  const char* text_ = nullptr;
  const std::uint8_t* bytes_ = nullptr;
};

// A byte destination with its capacity; length, when given, receives the count written.
struct ByteSink {
  std::uint8_t* bytes = nullptr;
  std::size_t capacity = 0;
  std::size_t* length = nullptr;
};

// A text destination with its capacity, terminating NUL included.
struct TextSink {
  char* text = nullptr;
  std::size_t capacity = 0;
};

// One destination of a response template: a null destination skips the field.
class ResponseDest {
 public:
  enum Kind : std::uint8_t { kSkip, kCount, kByte, kWord, kLong, kFloat, kText, kBytes };
  ResponseDest(std::nullptr_t) : kind_(kSkip) {}
  template <class T>
  requires std::is_integral_v<T> ResponseDest(T count)
      : kind_(kCount), count_(static_cast<std::int64_t>(count)) {}
  ResponseDest(std::uint8_t* p) : kind_(p ? kByte : kSkip), pointer_(p) {}
  ResponseDest(std::uint16_t* p) : kind_(p ? kWord : kSkip), pointer_(p) {}
  ResponseDest(std::uint32_t* p) : kind_(p ? kLong : kSkip), pointer_(p) {}
  ResponseDest(float* p) : kind_(p ? kFloat : kSkip), pointer_(p) {}
  ResponseDest(TextSink sink) : kind_(sink.text ? kText : kSkip), text_(sink) {}
  ResponseDest(ByteSink sink) : kind_(sink.bytes ? kBytes : kSkip), bytes_(sink) {}

  Kind kind() const { return kind_; }
  std::int64_t count() const { return count_; }
  void* pointer() const { return pointer_; }
  const TextSink& text() const { return text_; }
  const ByteSink& bytes() const { return bytes_; }

 private:
  Kind kind_;
  std::int64_t count_ = 0;
  void* pointer_ = nullptr;
  TextSink text_;
  ByteSink bytes_;
};

class CardCommandChannel {
 public:
  static constexpr std::size_t kBufferSize = 10000;
  static constexpr std::uint32_t kNoLe = 0xFFFFFFFF;

  virtual ~CardCommandChannel() = default;

  // Sends the command of commandLength bytes already in Buffer to the reader of Port. 9000 and
  // 61xx are success; any other status word is thrown. On any failure (CommsException, or an
  // SMException of the reader's secure messaging, recorded as swSMError) ResponseSize is 0 and
  // LastStatus the code.
  void Exchange(std::uint16_t commandLength);
  // Builds the command from the template and its arguments, appends Lc and Le (le: kNoLe, or
  // 0 to 256 with 256 written as 00), and calls Exchange. Building errors are thrown before
  // anything is sent; a data field above 255 bytes is swCommandTooLong.
  void SendCommand(std::string_view format, std::initializer_list<TemplateArg> args = {},
                   std::uint32_t le = kNoLe);
  // Unpacks the response data of the last exchange; every byte must be consumed. A null
  // format expects no data.
  void ParseResponse(const char* format, std::initializer_list<ResponseDest> dests = {});
  // Reads one numeric token at cursor (advancing it) and its byte width.
  static std::int32_t ParseNumber(std::string_view& cursor, int& width);

  // The reader port of all commands of this object.
  std::uint32_t Port = 0;
  // The command on the way out; the response (data, SW1 SW2) on the way back.
  std::array<std::uint8_t, kBufferSize> Buffer{};
  // Response data length of the last exchange (0 after a failure).
  std::int32_t ResponseSize = 0;
  // Status word of the last exchange, or the code of the last failure.
  std::uint32_t LastStatus = 0x9000;

 protected:
  // The processor-card reader of Port (CommsException when there is none).
  virtual ProcessorCardReader& PortReader() = 0;
  // The keys and algorithm the reader's command encryption uses.
  virtual EncryptionParameters& CommandParameters() = 0;
};

}  // namespace kx
