#include "engine/gst/gst_runtime.h"

#include "support/openssl_runtime.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <gst/gst.h>

#include <mutex>
#include <optional>
#include <string>

namespace zentrel::rtc::gst {

void ensureGstInitialized() {
  static std::once_flag once;
  static auto* const failure = new std::optional<std::string>();  // never destroyed: read by every connection
  std::call_once(once, [] {
    // DTLS threads use OpenSSL: it must not clean up behind them at exit.
    ensureOpenSslInitialized();
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      *failure = std::string("GStreamer failed to initialise: ") + (error ? error->message : "unknown");
      if (error) g_error_free(error);
      return;
    }
    // webrtcbin and the elements it builds its transports from.
    for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "sctpenc",
                             "sctpdec", "srtpenc", "srtpdec", "rtpbin", "appsrc", "appsink"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) {
        *failure = std::string("GStreamer element \"") + name + "\" is not installed";
        return;
      }
      gst_object_unref(factory);
    }
    gchar* version = gst_version_string();
    ZT_LOG_OBJ(LogLevel::debug, "Engine", std::string(version) + " ready");
    g_free(version);
  });
  if (*failure) throw ZentrelError(ZentrelErrorType::webRTC, **failure);
}

}  // namespace zentrel::rtc::gst
