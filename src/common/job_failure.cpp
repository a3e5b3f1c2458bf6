/*
 * Builds the sentences that tell why a job failed and picks one for a caught exception. job_texts
 * prepares the fixed sentences while memory can still be had. job_exception_text later rethrows
 * the exception to learn its type and moves the fitting sentence out, so one JobTexts serves one
 * failure.
 */
#include "common/job_failure.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace lumenfold {

namespace {

// Adds no full stop: callers end their reason with one, and an exception's own text is passed on
// as it stands.
std::string couldnt(std::string_view doing, std::string_view why) {
  return "Couldn't " + std::string(doing) + ": " + std::string(why);
}

// The data-parallel pool and std::thread report a thread they couldn't start so.
bool is_thread_refusal(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return system->code() == std::errc::resource_unavailable_try_again;
  return std::string_view(error.what()).starts_with("pthread_create");
}

}  // namespace

std::string couldnt_text(std::string_view doing, std::string_view why) { return couldnt(doing, std::string(why) + "."); }

std::string out_of_memory_text(std::string_view doing) { return couldnt(doing, std::string(kRanOutOfMemory) + "."); }

std::string no_thread_text(std::string_view doing) {
  return couldnt(doing, "the system would start no more threads.");
}

JobTexts job_texts(std::string_view doing) {
  return {std::string(doing), out_of_memory_text(doing), no_thread_text(doing),
          couldnt(doing, "an unexpected failure.")};
}

std::string job_exception_text(JobTexts& texts, std::exception_ptr thrown) noexcept {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return std::move(texts.out_of_memory);
  } catch (const std::length_error&) {
    return std::move(texts.out_of_memory);
  } catch (const std::exception& error) {
    if (is_thread_refusal(error)) return std::move(texts.no_thread);
    // Building this sentence takes memory, and a throw leaving a noexcept function would end the
    // program, so the words made ahead stand in.
    try {
      return couldnt(texts.doing, error.what());
    } catch (...) {
      return std::move(texts.unexpected);
    }
  } catch (...) {
    return std::move(texts.unexpected);
  }
}

std::string job_exception_text(std::string_view doing, std::exception_ptr thrown) {
  JobTexts texts = job_texts(doing);
  return job_exception_text(texts, thrown);
}

}  // namespace lumenfold
