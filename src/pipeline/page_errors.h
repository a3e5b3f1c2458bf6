// The error texts that the image commands answer for the pages to recognise, not to
// show: the pages hold the same list in ui/src/main/page-errors.js, and a test keeps
// the two equal. Every other error text is a message for the user.
#pragma once

#include <string_view>

namespace lumenfold::page_errors {

// A newer request took the render's place, or the document it asked about is gone.
inline constexpr std::string_view kSuperseded = "superseded";
// No palette of the allowed colours reaches the settings' minimum quality.
inline constexpr std::string_view kQualityTooLow = "quality-too-low";

}  // namespace lumenfold::page_errors
