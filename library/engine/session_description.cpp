/*
 * Maps description types to their SDP words; a value outside the enumerators gives "unknown".
 */
#include "engine/session_description.h"

namespace zentrel::rtc {

std::string_view toString(SdpType type) {
  switch (type) {
    case SdpType::offer: return "offer";
    case SdpType::prAnswer: return "pranswer";
    case SdpType::answer: return "answer";
    case SdpType::rollback: return "rollback";
  }
  return "unknown";
}

}  // namespace zentrel::rtc
