#include "server/message_bounds.h"

#include <algorithm>
#include <utility>

#include "protocol/signal_codec.h"

namespace zentrel::server {
namespace {

// What a message field adds around its content at most: a tag of up to two
// bytes and a length of up to five, with a byte to spare.
constexpr std::size_t kFieldOverhead = 8;

}  // namespace

void RequestIdScanner::feed(std::string_view bytes) {
  constexpr std::uint64_t kUpdateField = proto::SignalRequest::kUpdateMetadataFieldNumber;
  constexpr std::uint64_t kRequestIdField = proto::UpdateParticipantMetadata::kRequestIdFieldNumber;
  std::size_t i = 0;
  while (i < bytes.size() && !failed_) {
    if (phase_ == Phase::skip) {
      const std::uint64_t n = std::min<std::uint64_t>(skip_, bytes.size() - i);
      i += n;
      offset_ += n;
      skip_ -= n;
      if (skip_ == 0) {
        phase_ = Phase::tag;
        leaveUpdateAtItsEnd();
      }
      continue;
    }
    // Tags, lengths and values are varints.
    const auto byte = static_cast<std::uint8_t>(bytes[i++]);
    ++offset_;
    if (shift_ > 63) {
      failed_ = true;
      break;
    }
    varint_ |= static_cast<std::uint64_t>(byte & 0x7f) << shift_;
    shift_ += 7;
    if (byte & 0x80) continue;
    const std::uint64_t value = std::exchange(varint_, 0);
    shift_ = 0;
    switch (phase_) {
      case Phase::tag:
        field_ = value >> 3;
        switch (value & 7) {
          case 0:
            phase_ = Phase::value;
            break;
          case 1:
            phase_ = Phase::skip;
            skip_ = 8;
            break;
          case 2:
            phase_ = Phase::length;
            break;
          case 5:
            phase_ = Phase::skip;
            skip_ = 4;
            break;
          default:  // groups, or not a wire type at all
            failed_ = true;
            break;
        }
        break;
      case Phase::value:
        if (inUpdate_ && field_ == kRequestIdField) requestId_ = static_cast<std::uint32_t>(value);
        phase_ = Phase::tag;
        leaveUpdateAtItsEnd();
        break;
      case Phase::length:
        phase_ = Phase::tag;
        if (!inUpdate_ && field_ == kUpdateField) {
          // Into the update: its fields are read, not skipped.
          inUpdate_ = true;
          updateEnd_ = offset_ + value;
        } else if (value > 0) {
          phase_ = Phase::skip;
          skip_ = value;
          break;
        }
        leaveUpdateAtItsEnd();
        break;
      case Phase::skip:
        break;  // handled above
    }
  }
}

void RequestIdScanner::leaveUpdateAtItsEnd() {
  if (!inUpdate_) return;
  if (offset_ == updateEnd_) {
    inUpdate_ = false;
  } else if (offset_ > updateEnd_) {
    failed_ = true;  // a field ran past the end of the update
  }
}

namespace {

// Appends participant updates listing `infos` from `first` on, as few as
// the limit allows.
void appendUpdates(const google::protobuf::RepeatedPtrField<proto::ParticipantInfo>& infos, int first,
                   std::size_t limit, BoundedResponse& out) {
  proto::SignalResponse current;
  std::size_t size = kFieldOverhead;
  auto flush = [&] {
    if (current.update().participants_size() == 0) return;
    out.messages.push_back(SignalCodec::encode(current));
    current.Clear();
    size = kFieldOverhead;
  };
  for (int i = first; i < infos.size(); ++i) {
    const std::size_t entry = infos[i].ByteSizeLong() + kFieldOverhead;
    if (kFieldOverhead + entry > limit) {
      ++out.droppedParticipants;
      continue;
    }
    if (size + entry > limit) flush();
    *current.mutable_update()->add_participants() = infos[i];
    size += entry;
  }
  flush();
}

}  // namespace

BoundedResponse encodeWithinLimit(const proto::SignalResponse& response, std::size_t limit) {
  BoundedResponse out;
  // Sizes are known without encoding; a response over the limit is never
  // encoded whole.
  if (response.ByteSizeLong() <= limit) {
    out.messages.push_back(SignalCodec::encode(response));
    return out;
  }
  switch (response.message_case()) {
    case proto::SignalResponse::kUpdate:
      appendUpdates(response.update().participants(), 0, limit, out);
      break;
    case proto::SignalResponse::kJoin: {
      proto::SignalResponse head = response;
      head.mutable_join()->clear_other_participants();
      std::size_t size = head.ByteSizeLong() + kFieldOverhead;
      if (size > limit) {
        out.dropped = true;
        break;
      }
      const auto& others = response.join().other_participants();
      int kept = 0;
      for (; kept < others.size(); ++kept) {
        const std::size_t entry = others[kept].ByteSizeLong() + kFieldOverhead;
        if (size + entry > limit) break;
        *head.mutable_join()->add_other_participants() = others[kept];
        size += entry;
      }
      out.messages.push_back(SignalCodec::encode(head));
      appendUpdates(others, kept, limit, out);
      break;
    }
    default:
      out.dropped = true;
      break;
  }
  if (out.messages.empty()) out.dropped = true;
  return out;
}

}  // namespace zentrel::server
