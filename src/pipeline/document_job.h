// A job's life on the open document, written once for the render, save and
// comparison bodies: its shape (with the colours counted where they would tell), its
// plan (a refusal, or the room it needs), its room (taken for the document it views,
// so that the bytes it views are its own and never waited for), its run on the
// pool, the encoder's room given back, and the check of what it made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pipeline/document.h"
#include "pipeline/job_memory.h"

namespace lumenfold {

inline constexpr const char* kNoImageOpen = "No image open.";

// What a job takes of the open document under its lock: the shared pixels and what
// is known of them.
struct DocumentView {
  uint64_t id = 0;
  PixelBuffer pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t held = 0;  // what the document keeps all along
  TrimRect trim{};
  bool opaque = false;
  std::optional<uint64_t> colors;
};

DocumentView view_of(const Document& doc);

// A save's picture, as it was when the save was asked (see save_subject).
struct SaveSubject {
  DocumentView view;
  std::optional<Dpi> dpi;
};
// What an open document keeps all along.
uint64_t kept_bytes(const Document& document);
// The open document, when it is still the one of `doc_id`.
Document* document_of(DocumentState& state, uint64_t doc_id);
// A comparison image or a colour count is wanted while its document is open.
MemoryAccount::StillWanted document_wanted(DocumentState& state, uint64_t doc_id);
// Lets the open document's cache give up its oldest render for a job's room.
MemoryAccount::ShrinkCache cache_shrinker(DocumentState& state);

// A job's room, waited for on the calling thread: its bytes, the encoder when asked,
// for the document it views. Empty when the job stopped being wanted first, or (with
// `refusal` set) when the document opened since stands in its way.
Reservation reserve_job(DocumentState& state, const MemoryAccount::Ask& ask,
                        const MemoryAccount::StillWanted& still_wanted, std::string* refusal = nullptr);

// The document's distinct colors, counted once for all its jobs (its pixels never
// change): the first job that needs them counts them with room of its own, and the
// others wait for that count; the job of a document that has gone counts for itself.
// Fails as superseded once the job is no longer wanted while it waits.
Result<uint64_t> document_colors(DocumentState& state, const DocumentView& view,
                                 const MemoryAccount::StillWanted& still_wanted, const BlockingRunner& runner);

// What a job's encode makes of its (trimmed, resized) pixels, in `room` bytes.
using EncodeStep =
    std::function<Result<EncodedImage>(JobPixels pixels, uint32_t width, uint32_t height, uint64_t room)>;

// A job on the open document and what it asks.
struct DocumentJob {
  Settings settings;
  MemoryAccount::StillWanted wanted;
  std::string_view unwanted;  // its error once it is no longer wanted
  EncodeStep encode;
};

// A job's file with the room that covers it and its reply's copies, held until the
// reply is handed over (the file's part passes to the cache with the file).
struct FinishedJob {
  Reservation room;
  EncodedImage image;
};

// The job's life (see the top of this file). `view` lets go of the pixels once the
// encode is done.
Result<FinishedJob> run_document_job(DocumentState& state, DocumentView& view, const DocumentJob& job,
                                     const BlockingRunner& runner);

}  // namespace lumenfold
