// The open document's image commands: open, render, save, compare and count it.
#include "pipeline/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/job_failure.h"
#include "common/utf8.h"
#include "pipeline/document_job.h"
#include "pipeline/encoders.h"
#include "pipeline/formats.h"
#include "pipeline/job_memory.h"
#include "pipeline/page_errors.h"

namespace lumenfold {

namespace {

using Json = nlohmann::ordered_json;

// A reply's statistics JSON and its length in front are at most this long.
constexpr uint64_t kReplyHeadBytes = 256;

SharedBytes share(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// A save is wanted until it is done: nothing supersedes it.
bool always_wanted() { return true; }

// A render's job is wanted while its ticket is the counter's latest.
MemoryAccount::StillWanted render_wanted(const RenderCounter& counter, uint64_t ticket) {
  return [counter, ticket] { return counter->load() == ticket; };
}

// Advances the render counter: every render of the open document, running or
// waiting for room, is superseded.
void supersede_renders(DocumentState& state) {
  state.render_seq->fetch_add(1);
  state.memory.wake();
}

// The copies a reply of `render` makes: the file with a pHYs chunk when one is
// added, and the reply itself (each at most kReplyHeadBytes longer than the file).
uint64_t reply_copy_bytes(const CachedRender& render, bool phys) {
  return (phys ? 2 : 1) * (render.bytes->size() + kReplyHeadBytes);
}

// What an open's load may take: the file (as large as the reader accepts) and the
// decode.
uint64_t load_bytes(const std::string& path) {
  struct stat info{};
  const uint64_t file = ::stat(path.c_str(), &info) == 0 && info.st_size > 0 ? uint64_t(info.st_size) : 0;
  return std::min(file, kMaxImageFileBytes) + kDecodeLimitBytes;
}

// Loading takes at most the open's room.
LoadBound load_bound(JobLimits limits, uint64_t room) {
  const uint64_t bound = limits.render_bytes;
  return {JobKind::Render, bound - std::min(room, bound), std::move(limits)};
}

// The settings of the comparison image: the pixels as they are, as a fast PNG.
Settings comparison_settings(const std::optional<Settings>& settings) {
  Settings out = settings.value_or(Settings{});
  out.method = Method::Original;
  out.format = Format::Png;
  out.lossy = false;
  out.compression = Compression::Fast;
  return out;
}

// The encode of a render or a save: the method and the format of its settings.
EncodeStep quantize_step(const Settings& settings, RenderCounter counter, uint64_t ticket) {
  return [&settings, counter = std::move(counter), ticket](JobPixels pixels, uint32_t width, uint32_t height,
                                                           uint64_t room) -> Result<EncodedImage> {
    auto encoded = quantize_and_encode(std::move(pixels), width, height, settings, counter, ticket, room);
    if (!encoded.ok()) return fail(pipeline_error_text(encoded.error()));
    return std::move(encoded).value();
  };
}

// Hands the reply's room to the caller, which holds it until the page has the bytes.
template <typename Reply>
Reply handed_over(Reply reply, Reservation room, Reservation* reply_room) {
  if (reply_room) *reply_room = std::move(room);
  return reply;
}

}  // namespace

Result<void> run_inline(const std::function<void()>& job) {
  job();
  return {};
}

// ---- open_image ------------------------------------------------------------------------

Document make_document(uint64_t id, DecodedImage image) {
  Document document;
  document.id = id;
  document.format = std::move(image.format);
  document.width = image.width;
  document.height = image.height;
  document.displayable = image.displayable;
  document.dpi = image.dpi;
  document.has_alpha = image.has_alpha;
  document.trim = trim_bounds(image.pixels, image.width, image.height);
  document.opaque = all_opaque(image.pixels);
  document.kept = std::make_shared<KeptBytes>();
  document.kept->file = std::move(image.original_bytes);
  document.kept->pixels = std::move(image.pixels);
  document.original_bytes = SharedBytes(document.kept, &document.kept->file);
  document.pixels = PixelBuffer(document.kept, &document.kept->pixels);
  return document;
}

// Puts `document` in place of the open one (none: closes it) and counts it, both
// under the document's lock, so that whatever the order of opens and closes, the
// account holds the bytes of the document that is open. An open's document goes in
// only while its ticket is the latest open's, and takes the next number then;
// otherwise it is dropped and none is answered. The old one is dropped after the
// lock.
std::optional<uint64_t> replace_document(DocumentState& state, std::optional<Document> document,
                                         std::optional<uint64_t> open_ticket = std::nullopt) {
  const uint64_t kept = document ? kept_bytes(*document) : 0;
  std::optional<Document> old;
  uint64_t id = 0;
  {
    std::lock_guard lock(state.document_mutex);
    if (open_ticket && state.open_seq.load() != *open_ticket) return std::nullopt;
    if (document) document->id = id = state.next_doc_id.fetch_add(1) + 1;
    // The document that leaves stays counted, as its own, as long as a job views
    // its bytes.
    if (state.document && state.document->kept) {
      const uint64_t leaving = kept_bytes(*state.document);
      state.memory.hold_kept(leaving, state.document->id);
      state.document->kept->room = Reservation::kept(state.memory, leaving, state.document->id);
    }
    old = std::exchange(state.document, std::move(document));
    state.memory.set_document(kept, id);
  }
  if (state.after_swap) state.after_swap();
  old.reset();
  return id;
}

namespace {

Result<Json> open_image_body(DocumentState& state, const std::string& path, const BlockingRunner& runner,
                             uint64_t ticket) {
  auto latest = [&state, ticket] { return state.open_seq.load() == ticket; };
  // The open document stays open while the new one loads: the load waits for the
  // room other jobs hold, then takes what is free beside the document (its cached
  // renders leave first), held until the new document is counted in its place.
  MemoryAccount::Ask ask{JobCharge{load_bytes(path)}};
  ask.free_part = true;
  const Reservation load_room = reserve_job(state, ask, latest);
  if (!load_room.held()) return fail(std::string(page_errors::kSuperseded));

  std::optional<Result<Document>> loaded;
  auto ran = runner([&] {
    auto image = load_image_file(path, load_bound(state.memory.limits(), load_room.bytes()));
    if (!image.ok()) loaded.emplace(fail(image.error()));
    else loaded.emplace(make_document(0, std::move(image).value()));
  });
  if (!ran.ok()) return fail(ran.error());
  if (!loaded || !loaded->ok()) return fail(loaded ? loaded->error() : std::string("the image job ended early"));
  Document& doc = loaded->value();

  Json reply = Json::object();
  reply["id"] = 0;  // numbered once in place
  reply["path"] = utf8_lossy(path);
  reply["name"] = utf8_lossy(display_name(path));
  reply["width"] = doc.width;
  reply["height"] = doc.height;
  reply["originalSize"] = doc.original_bytes->size();
  reply["hasAlpha"] = doc.has_alpha;
  reply["format"] = doc.format;
  reply["dpi"] = doc.dpi ? Json::array({doc.dpi->x, doc.dpi->y}) : Json(nullptr);
  reply["trim"] = Json::array({doc.trim[0], doc.trim[1], doc.trim[2], doc.trim[3]});

  // The last open asked for is the one open: one that a newer open or a close
  // overtook while it loaded leaves the open document as it is.
  const auto id = replace_document(state, std::move(doc), ticket);
  if (!id) return fail(std::string(page_errors::kSuperseded));
  reply["id"] = *id;
  return reply;
}

// ---- render ------------------------------------------------------------------------------

Result<std::vector<uint8_t>> render_body(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                         const BlockingRunner& runner, uint64_t ticket, Reservation* reply_room) {
  const std::string key = render_key(settings);
  const RenderCounter counter = state.render_seq;
  const auto wanted = render_wanted(counter, ticket);
  const bool phys_wanted = settings.keep_dpi && settings.format == Format::Png;

  DocumentView view;
  std::optional<Dpi> dpi;
  std::optional<CachedRender> hit;
  {
    std::lock_guard lock(state.document_mutex);
    const Document* doc = document_of(state, doc_id);
    if (!doc) return fail(std::string(page_errors::kSuperseded));
    dpi = doc->dpi;
    if (auto found = doc->render_cache.find(key); found != doc->render_cache.end()) hit = found->second;
    else view = view_of(*doc);
  }
  // A hit's copies (the shared, immutable bytes with a pHYs chunk, and the reply)
  // are made without the lock, once they have their room, which stays theirs until
  // the page has the reply.
  if (hit) {
    Reservation room = reserve_job(state, {JobCharge{reply_copy_bytes(*hit, phys_wanted && dpi)}}, wanted);
    if (!room.held()) return fail(std::string(page_errors::kSuperseded));
    const CachedRender reply = attach_phys(*hit, dpi, phys_wanted);
    return handed_over(render_reply_bytes(reply.stats, *reply.bytes), std::move(room), reply_room);
  }
  DocumentJob job{settings, wanted, page_errors::kSuperseded, quantize_step(settings, counter, ticket)};
  auto finished = run_document_job(state, view, job, runner);
  if (!finished.ok()) return fail(finished.error());

  // The file's part of the room passes to the cache with the file.
  Reservation& room = finished.value().room;
  EncodedImage& result = finished.value().image;
  CachedRender fresh{share(std::move(result.bytes)), result.stats};
  CachedRender reply;
  {
    std::lock_guard lock(state.document_mutex);
    if (Document* doc = document_of(state, doc_id)) {
      insert_cached_render(*doc, key, fresh);
      state.memory.set_cached(doc->render_cache_bytes);
      room.give_back(fresh.bytes->size());
    }
    reply = attach_phys(fresh, dpi, phys_wanted);
  }
  return handed_over(render_reply_bytes(reply.stats, *reply.bytes), std::move(room), reply_room);
}

// ---- save_image --------------------------------------------------------------------------

Result<SaveOutput> save_image_body(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                   const std::string& path, const BlockingRunner& runner,
                                   const SaveSubject* subject) {
  const std::string key = render_key(settings);
  SaveOutput out;
  DocumentView view;
  std::optional<Dpi> dpi;
  {
    std::lock_guard lock(state.document_mutex);
    if (const Document* doc = document_of(state, doc_id)) {
      dpi = doc->dpi;
      if (auto hit = doc->render_cache.find(key); hit != doc->render_cache.end()) out.bytes = hit->second.bytes;
      else view = view_of(*doc);
    } else if (subject && subject->view.id == doc_id) {
      dpi = subject->dpi;
      view = subject->view;
    } else {
      return fail(std::string(kNoImageOpen));
    }
  }

  const bool phys = settings.keep_dpi && settings.format == Format::Png && dpi;
  if (!out.bytes) {
    // A counter of its own that nothing else advances: a save is never superseded;
    // it waits for its room however long other jobs hold it.
    DocumentJob job{settings, always_wanted, kNoImageOpen,
                    quantize_step(settings, std::make_shared<std::atomic<uint64_t>>(0), 0)};
    auto finished = run_document_job(state, view, job, runner);
    if (!finished.ok()) return fail(finished.error());
    out.room = std::move(finished.value().room);
    out.bytes = share(std::move(finished.value().image.bytes));
  } else if (phys) {
    // The document opened since may leave the copy no room: refused, as its job would be.
    std::string refusal;
    out.room = reserve_job(state, {JobCharge{out.bytes->size() + kReplyHeadBytes}, false, doc_id}, always_wanted,
                           &refusal);
    if (!out.room.held()) return fail(refusal.empty() ? std::string(kNoImageOpen) : refusal);
  }

  if (phys) out.bytes = share(insert_phys(*out.bytes, dpi->x, dpi->y));
  out.path = path;
  out.reply = Json::object();
  out.reply["path"] = utf8_lossy(path);
  out.reply["bytes"] = out.bytes->size();
  out.reply["imageOptimLaunched"] = false;
  return out;
}

// ---- original_image and count_colors -----------------------------------------------------

Result<std::vector<uint8_t>> original_image_body(DocumentState& state, uint64_t doc_id,
                                                 const std::optional<Settings>& settings,
                                                 const BlockingRunner& runner, Reservation* reply_room) {
  SharedBytes original;
  DocumentView view;
  bool displayable = false;
  {
    std::lock_guard lock(state.document_mutex);
    const Document* doc = document_of(state, doc_id);
    if (!doc) return fail(std::string(kNoImageOpen));
    original = doc->original_bytes;
    displayable = doc->displayable;
    view = view_of(*doc);
  }

  // The file's own bytes go as a copy with room of its own, held until the page has
  // it; a file too large to be copied beside the document goes as its pixels, like
  // a file the page cannot show.
  const auto wanted = document_wanted(state, doc_id);
  const bool reshaped = settings && (settings->trim || settings->resize);
  if (displayable && !reshaped && view.held + original->size() <= state.memory.bound()) {
    Reservation room = reserve_job(state, {JobCharge{original->size()}, false, doc_id}, wanted);
    if (!room.held()) return fail(std::string(kNoImageOpen));
    return handed_over(std::vector<uint8_t>(*original), std::move(room), reply_room);
  }
  original.reset();
  const Settings comparison = comparison_settings(settings);
  auto encode = [](JobPixels pixels, uint32_t width, uint32_t height, uint64_t room) -> Result<EncodedImage> {
    auto png = encode_png(width, height, pixels.take(), Compression::Fast, room);
    if (!png.ok()) return fail(png.error());
    return EncodedImage{std::move(png).value(), {}};
  };
  auto finished = run_document_job(state, view, DocumentJob{comparison, wanted, kNoImageOpen, encode}, runner);
  if (!finished.ok()) return fail(finished.error());
  return handed_over(std::move(finished.value().image.bytes), std::move(finished.value().room), reply_room);
}

Result<uint64_t> count_colors_body(DocumentState& state, uint64_t doc_id, const BlockingRunner& runner) {
  DocumentView view;
  {
    std::lock_guard lock(state.document_mutex);
    const Document* doc = document_of(state, doc_id);
    if (!doc) return fail(std::string(page_errors::kSuperseded));
    view = view_of(*doc);
  }
  return document_colors(state, view, document_wanted(state, doc_id), runner);
}

}  // namespace

// ---- The bodies as the commands run them --------------------------------------------------

// The job's edge: what a body lets out (memory or a thread that couldn't be had) is
// its command's error, in words made before it ran; what it held is given back as
// the exception leaves it.

uint64_t take_open_turn(DocumentState& state) {
  const uint64_t ticket = state.open_seq.fetch_add(1) + 1;
  // The open document's renders end first: the load may need their room.
  supersede_renders(state);
  return ticket;
}

uint64_t take_render_turn(DocumentState& state) {
  const uint64_t ticket = state.render_seq->fetch_add(1) + 1;
  state.memory.wake();  // older renders waiting for room give up
  return ticket;
}

Result<Json> open_image(DocumentState& state, const std::string& path, const BlockingRunner& runner,
                        std::optional<uint64_t> turn) {
  const uint64_t ticket = turn ? *turn : take_open_turn(state);
  return guard_job(kOpening, [&] { return open_image_body(state, path, runner, ticket); });
}

Result<std::vector<uint8_t>> render(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                    const BlockingRunner& runner, std::optional<uint64_t> turn,
                                    Reservation* reply_room) {
  const uint64_t ticket = turn ? *turn : take_render_turn(state);
  return guard_job(kCompressing, [&] { return render_body(state, doc_id, settings, runner, ticket, reply_room); });
}

std::shared_ptr<const SaveSubject> save_subject(DocumentState& state, uint64_t doc_id) {
  std::lock_guard lock(state.document_mutex);
  const Document* doc = document_of(state, doc_id);
  if (!doc) return nullptr;
  return std::make_shared<const SaveSubject>(SaveSubject{view_of(*doc), doc->dpi});
}

Result<SaveOutput> save_image_unwritten(DocumentState& state, uint64_t doc_id, const Settings& settings,
                                        const std::string& path, bool /*image_optim: no outside optimizer here*/,
                                        const BlockingRunner& runner, const SaveSubject* subject) {
  return guard_job(kCompressing, [&] { return save_image_body(state, doc_id, settings, path, runner, subject); });
}

Result<Placed> write_save(const SaveOutput& output, const WriteOptions& writer) {
  return guard_job(kCompressing, [&]() -> Result<Placed> {
    auto written = write_file_atomically(output.path, *output.bytes, writer);
    if (!written.ok())
      return fail(fmt::format("Couldn't save {}: {}", utf8_lossy(output.path), os_error_text(written.error())));
    return written.value();
  });
}

std::optional<Json> warned_reply(const SaveOutput& output, const Placed& placed) noexcept {
  if (!placed.unsynced) return std::nullopt;
  // The file is in place; a folder that couldn't be synced is told, not hidden, when
  // there is memory for the words.
  try {
    Json reply = output.reply;
    reply["warning"] = unsynced_text(utf8_lossy(output.path), placed.unsynced);
    return reply;
  } catch (...) {
    return std::nullopt;
  }
}

Result<Json> save_image(DocumentState& state, uint64_t doc_id, const Settings& settings, const std::string& path,
                        bool image_optim, const BlockingRunner& runner, const WriteOptions& writer) {
  auto output = save_image_unwritten(state, doc_id, settings, path, image_optim, runner);
  if (!output.ok()) return fail(output.error());
  // The answer is made before the file is written: once it is in place, nothing is
  // left that can fail.
  auto done = guard_job(kCompressing, [&]() -> Result<Json> { return output.value().reply; });
  if (!done.ok()) return done;
  auto written = write_save(output.value(), writer);
  if (!written.ok()) return fail(written.error());
  if (auto warned = warned_reply(output.value(), written.value())) done.value() = std::move(*warned);
  return done;
}

Result<std::vector<uint8_t>> original_image(DocumentState& state, uint64_t doc_id,
                                            const std::optional<Settings>& settings, const BlockingRunner& runner,
                                            Reservation* reply_room) {
  return guard_job(kCompressing, [&] { return original_image_body(state, doc_id, settings, runner, reply_room); });
}

Result<uint64_t> count_colors(DocumentState& state, uint64_t doc_id, const BlockingRunner& runner) {
  return guard_job(kCountingColors, [&] { return count_colors_body(state, doc_id, runner); });
}

void close_image(DocumentState& state) {
  state.open_seq.fetch_add(1);
  supersede_renders(state);
  replace_document(state, std::nullopt);
}

}  // namespace lumenfold
