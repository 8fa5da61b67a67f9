// Reads arbitrary input as one RTP packet, as the server's forwarder does:
// its header, CSRCs and header extension, and whether its payload starts
// a keyframe in each codec the forwarder switches layers of. The packet is
// then rewritten as forwarded and read again.
//
// Checked: our reading agrees with GStreamer's (which the receiving side
// uses to find a stream's mid and rid) wherever GStreamer takes the packet
// as RTP; the forwarded packet reads back with no extension, the new
// numbers, and the same marker, CSRCs and payload, and starts a keyframe
// exactly where the original did.
#include "engine/rtp_header.h"
#include "engine/rtp_key_frame.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using zentrel::rtc::RtpHeader;

constexpr const char* kCodecs[] = {"VP8", "VP9", "H264", "OPUS"};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// GStreamer's view of the packet, as the receiver reads a stream's first
// packets: its header length, and the mid and rid elements (ids 1 and 2)
// of a one-byte extension, which must lie inside the packet.
struct GstView {
  guint headerLength = 0;
  guint8 csrcCount = 0;
  bool extension = false;
  bool padding = false;
};

std::optional<GstView> gstView(const std::uint8_t* data, std::size_t size) {
  GstBuffer* buffer = gst_buffer_new_memdup(data, size);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  std::optional<GstView> view;
  if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    view = GstView{gst_rtp_buffer_get_header_len(&rtp), gst_rtp_buffer_get_csrc_count(&rtp),
                   gst_rtp_buffer_get_extension(&rtp) != FALSE, gst_rtp_buffer_get_padding(&rtp) != FALSE};
    for (guint8 id : {1, 2}) {
      gpointer bytes = nullptr;
      guint length = 0;
      if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &bytes, &length)) {
        const auto* at = static_cast<const std::uint8_t*>(bytes);
        const auto* base = static_cast<const std::uint8_t*>(rtp.map[0].data);
        check(at >= base && at + length <= base + rtp.map[0].size);
      }
    }
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_buffer_unref(buffer);
  return view;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<RtpHeader> header = zentrel::rtc::parseRtpHeader(data, size);
  const std::optional<GstView> reference = size > 0 ? gstView(data, size) : std::nullopt;
  if (reference) {
    check(header.has_value());
    check(reference->headerLength == header->payloadOffset);
    check(12u + 4u * reference->csrcCount == header->headerSize);
    check(reference->extension == header->hasExtension());
  }
  if (!header) return 0;
  // GStreamer also refuses padding longer than the payload, which we leave
  // in it unread, and the second byte of an RTCP sender or receiver report
  // (200 to 204: marker and payload types 72 to 76), which webrtcbin sorts
  // out as RTCP before any packet reaches the forwarder.
  check(reference || (data[0] & 0x20) != 0 || (data[1] >= 200 && data[1] <= 204));
  check(header->headerSize <= header->payloadOffset && header->payloadOffset <= size);

  const std::uint8_t* payload = data + header->payloadOffset;
  const std::size_t payloadSize = size - header->payloadOffset;
  bool starts[std::size(kCodecs)];
  for (std::size_t i = 0; i < std::size(kCodecs); ++i) {
    starts[i] = zentrel::rtc::startsKeyFrame(kCodecs[i], payload, payloadSize);
  }

  // New numbers taken from the packet itself, so that every value occurs.
  const std::uint8_t payloadType = static_cast<std::uint8_t>(header->payloadType ^ 0x55);
  const std::uint16_t sequenceNumber = static_cast<std::uint16_t>(header->sequenceNumber * 31 + 7);
  const std::uint32_t timestamp = ~header->timestamp;
  const std::uint32_t ssrc = header->ssrc ^ 0x5a5a5a5a;
  std::vector<std::uint8_t> forwarded(zentrel::rtc::forwardedRtpPacketSize(*header, size));
  zentrel::rtc::writeForwardedRtpPacket(data, size, *header, payloadType, sequenceNumber, timestamp, ssrc,
                                        forwarded.data());

  const std::optional<RtpHeader> again = zentrel::rtc::parseRtpHeader(forwarded.data(), forwarded.size());
  check(again.has_value());
  check(!again->hasExtension() && again->headerSize == header->headerSize);
  check(again->marker == header->marker && again->payloadType == (payloadType & 0x7f));
  check(again->sequenceNumber == sequenceNumber && again->timestamp == timestamp && again->ssrc == ssrc);
  check(std::memcmp(forwarded.data() + 12, data + 12, header->headerSize - 12) == 0);  // CSRCs
  check(forwarded.size() - again->payloadOffset == payloadSize);
  check(std::memcmp(forwarded.data() + again->payloadOffset, payload, payloadSize) == 0);
  for (std::size_t i = 0; i < std::size(kCodecs); ++i) {
    check(zentrel::rtc::startsKeyFrame(kCodecs[i], forwarded.data() + again->payloadOffset, payloadSize) ==
          starts[i]);
  }
  return 0;
}
