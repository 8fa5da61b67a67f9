// Decodes arbitrary input as each message that arrives from outside:
// binary SignalResponse, SignalRequest and DataPacket, and JSON
// SignalResponse. The first byte picks the decoder. Whatever decodes must
// encode, and its encoding must decode and re-encode to the same bytes.
#include "protocol/signal_codec.h"

#include <zentrel/errors.h>

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

template <typename T, typename Decode>
void checkStable(const T& message, Decode decode) {
  const std::string once = zentrel::SignalCodec::encode(message);
  const std::string twice = zentrel::SignalCodec::encode(decode(once));
  if (once != twice) std::abort();
}

// Decoding may fail cleanly; whatever it accepts must encode without error
// (an exception escaping here ends the run as a crash).
template <typename Decode>
void fuzzBinary(std::string_view input, Decode decode) {
  std::optional<decltype(decode(input))> message;
  try {
    message = decode(input);
  } catch (const zentrel::ZentrelError& error) {
    if (error.type() != zentrel::ZentrelErrorType::failedToConvertData) std::abort();
    return;
  }
  checkStable(*message, decode);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Invalid UTF-8 makes the runtime log each rejection; keep the output quiet.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using zentrel::SignalCodec;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: fuzzBinary(input, SignalCodec::decodeSignalResponse); break;
    case 1: fuzzBinary(input, SignalCodec::decodeSignalRequest); break;
    case 2: fuzzBinary(input, SignalCodec::decodeDataPacket); break;
    case 3: {
      std::optional<zentrel::proto::SignalResponse> response;
      try {
        response = SignalCodec::decodeSignalResponseJson(input);
      } catch (const zentrel::ZentrelError& error) {
        if (error.type() != zentrel::ZentrelErrorType::failedToConvertData) std::abort();
        break;
      }
      checkStable(*response, SignalCodec::decodeSignalResponse);
      (void)SignalCodec::encodeSignalResponseJson(*response);
      break;
    }
  }
  return 0;
}
