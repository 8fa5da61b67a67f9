// Reads arbitrary input as a session description: the server's reading of
// a publisher offer, the engine's reading of a remote description, and the
// engine's finishing pass. None may fail; each m-line gives one line read;
// finishing what is finished changes nothing.
#include "engine/gst/gst_sdp.h"
#include "server/media_lines.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The lines that begin with "m=", as both readers split lines.
std::size_t mediaLineCount(std::string_view sdp) {
  std::size_t count = 0;
  std::size_t position = 0;
  while (position < sdp.size()) {
    std::size_t end = sdp.find('\n', position);
    if (end == std::string_view::npos) end = sdp.size();
    if (sdp.substr(position, 2) == "m=") ++count;
    position = end + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  const std::size_t mLines = mediaLineCount(sdp);
  if (zentrel::server::parseMediaLines(sdp).size() != mLines) std::abort();
  if (zentrel::rtc::gst::remoteMediaLines(sdp).size() != mLines) std::abort();
  const std::string finished = zentrel::rtc::gst::finishLocalDescription(sdp);
  if (zentrel::rtc::gst::finishLocalDescription(finished) != finished) std::abort();
  return 0;
}
