#pragma once

#include <zentrel/zt_sample_handler.h>

/// The extension's principal class. All behaviour lives in the library's
/// handler; an application would override its hooks here (logging,
/// `connectionDidClose`).
class SampleHandler : public zentrel::ZTSampleHandler {};
