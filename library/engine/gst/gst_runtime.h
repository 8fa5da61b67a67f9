#pragma once

namespace zentrel::rtc::gst {

/// Initialises GStreamer once per process and checks that every element the
/// engine needs is installed; throws `ZentrelError(webRTC)` naming the first
/// one missing.
void ensureGstInitialized();

}  // namespace zentrel::rtc::gst
