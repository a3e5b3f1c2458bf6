// Every encoded file read back before anything is replaced with it: a library or a
// helper that says it succeeded is believed only once its bytes decode. A PNG is
// inflated here; a WebP and an AVIF are read in a reader's process of their own
// (libwebp's decoder frees what it never had, and libavif aborts, when an
// allocation of theirs is refused): the WebP reader, and the AVIF encoder's program
// (pipeline/avif_encode.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <functional>

#include "common/child_memory_file.h"
#include "common/child_process.h"
#include "common/result.h"
#include "pipeline/helper_process.h"
#include "pipeline/read_back_request.h"

namespace lumenfold {

// The WebP reader program's name: its memory file's and its own (argv[0]).
inline constexpr const char* kWebpReaderProgram = "lumenfold-webp-reader";

// "Couldn't compress the image: the encoded file didn't read back (WHY)."
std::string unread_text(std::string_view why);

// A PNG as the optimizer wrote it: its chunks whole (CRCs included), one image
// header, and the image data inflated by libdeflate to exactly the filtered rows
// the header describes, each row led by a filter type. The zlib stream's Adler-32,
// which this process took from the filtered rows the stream was made of, is checked
// against the rows it inflates to. None when it reads back; else the job's error.
std::optional<std::string> read_back_png(std::span<const uint8_t> png);

// A reader program this process carries (always the carried one, whatever a test
// names for the program's other work), and the magic of its requests.
struct ReadBackReader {
  HelperProgram& program;
  const char (&magic)[8];
};

// A reader's process started ahead of the encode whose file it is to read, so that
// its start overlaps the encode: it waits for its go. A start that failed (out of
// processes while the encoder runs, say) is tried again once the file is there,
// then waiting for room as every helper's start does.
struct ReaderProcess {
  std::optional<ChildMemoryFile> shared;
  std::optional<StartedChild> child;
};
void start_reader(ReaderProcess& process, const ReadBackReader& reader);

// `file` handed to the reader's process, which reads it back: what its library made
// of the file, or the job's error (the process couldn't be had, or failed). While
// it runs, `still_wanted` (empty: always) is asked now and then.
Result<ReadBackReply, std::string> finish_reader(ReaderProcess& process, const ReadBackReader& reader,
                                                 std::span<const uint8_t> file,
                                                 const std::function<bool()>& still_wanted);

// The WebP reader, to start ahead of a WebP encode.
ReadBackReader webp_reader();

// A WebP decoded in full by libwebp's decoder in the WebP reader's process (started
// ahead with start_reader(process, webp_reader())), into a picture of `width` x
// `height`. None when it reads back; else the job's error.
std::optional<std::string> read_back_webp(ReaderProcess& process, std::span<const uint8_t> webp, uint32_t width,
                                          uint32_t height, const std::function<bool()>& still_wanted = {});

}  // namespace lumenfold
