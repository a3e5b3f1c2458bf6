// The words for a job that couldn't have the memory or a thread it needed, and the
// guard that keeps such a failure in its job: whatever a job's body lets out comes
// back as that job's error, the program goes on. The words are made before the job
// runs, so that a job that ran out of memory is told so without asking for more.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumenfold {

// The jobs, as those words name them.
inline constexpr std::string_view kCompressing = "compress the image";
inline constexpr std::string_view kOpening = "open the image";
inline constexpr std::string_view kReading = "read the image";
inline constexpr std::string_view kCountingColors = "count the colors";
inline constexpr std::string_view kFinishing = "finish the command";

// What a part of a job that ran out of memory says, its caller saying what failed.
inline constexpr std::string_view kRanOutOfMemory = "it ran out of memory";

// "Couldn't compress the image: {why}.": a job's failure in the words of every
// refusal, `doing` naming the job.
std::string couldnt_text(std::string_view doing, std::string_view why);

// Whether `text` is a job's failure in those words already.
inline bool is_couldnt_text(std::string_view text) { return text.starts_with("Couldn't "); }

// "Couldn't compress the image: it ran out of memory." `doing` names the job:
// "compress the image", "open the image", "read the image", "count the colors".
std::string out_of_memory_text(std::string_view doing);

// "Couldn't compress the image: the system would start no more threads."
std::string no_thread_text(std::string_view doing);

// A job's failures in its own words, made before it runs: out of memory, a thread
// that couldn't be started, and anything else.
struct JobTexts {
  std::string doing;
  std::string out_of_memory;
  std::string no_thread;
  std::string unexpected;  // "Couldn't compress the image: an unexpected failure."
};
JobTexts job_texts(std::string_view doing);

// The job's error for what its body let out: memory (std::bad_alloc, and the
// std::length_error of a size past any memory), a thread that couldn't be started,
// or anything else in its own words ("Couldn't {doing}: {what}", or the unexpected
// failure's words where even those can't be made). Takes its words from `texts`.
std::string job_exception_text(JobTexts& texts, std::exception_ptr thrown) noexcept;
// The same with words made now (for a caller that has nothing made ahead).
std::string job_exception_text(std::string_view doing, std::exception_ptr thrown);

// Runs a job's body; what it lets out comes back as its error, in the words above.
// Everything the body holds is given back as the exception leaves it.
template <typename Body>
auto guard_job(std::string_view doing, Body&& body) -> decltype(body()) {
  std::optional<JobTexts> texts;
  try {
    texts.emplace(job_texts(doing));
    return body();
  } catch (...) {
    // Words that couldn't be made ahead are made now.
    if (texts) return fail(job_exception_text(*texts, std::current_exception()));
    return fail(job_exception_text(doing, std::current_exception()));
  }
}

}  // namespace lumenfold
