/*
 * Gives each data channel state a lowercase name as a view of a string literal, which never
 * dangles.
 */
#include "engine/data_channel.h"

namespace zentrel::rtc {

std::string_view toString(DataChannelState state) {
  switch (state) {
    case DataChannelState::connecting: return "connecting";
    case DataChannelState::open: return "open";
    case DataChannelState::closing: return "closing";
    case DataChannelState::closed: return "closed";
  }
  // Covers integers cast to the enum that match no enumerator.
  return "unknown";
}

}  // namespace zentrel::rtc
