// The words for a job that couldn't have the memory or a thread it needed, and the
// guard that keeps such a failure in its job: whatever a job's body lets out comes
// back as that job's error, the program goes on.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumenfold {

// The jobs, as those words name them.
inline constexpr std::string_view kCompressing = "compress the image";
inline constexpr std::string_view kOpening = "open the image";
inline constexpr std::string_view kReading = "read the image";
inline constexpr std::string_view kCountingColors = "count the colors";

// What a part of a job that ran out of memory says, its caller saying what failed.
inline constexpr std::string_view kRanOutOfMemory = "it ran out of memory";

// "Couldn't compress the image: it ran out of memory." `doing` names the job:
// "compress the image", "open the image", "read the image", "count the colors".
std::string out_of_memory_text(std::string_view doing);

// "Couldn't compress the image: the system would start no more threads."
std::string no_thread_text(std::string_view doing);

// The job's error for what its body let out: memory (std::bad_alloc, and the
// std::length_error of a size past any memory), a thread that couldn't be started,
// or anything else in its own words.
std::string job_exception_text(std::string_view doing, std::exception_ptr thrown);

// Runs a job's body; what it lets out comes back as its error, in the words above.
// Everything the body holds is given back as the exception leaves it.
template <typename Body>
auto guard_job(std::string_view doing, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return fail(job_exception_text(doing, std::current_exception()));
  }
}

}  // namespace lumenfold
