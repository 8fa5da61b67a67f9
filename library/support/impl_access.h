#pragma once

namespace zentrel {

/// The library's way to the implementation behind a public object (a room,
/// a participant), which the public headers keep private.
struct ImplAccess {
  template <class Public>
  static auto& of(Public& object) {
    return object.impl();
  }
};

}  // namespace zentrel
