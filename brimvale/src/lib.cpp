// The optimizer's interface and its driver: records, reductions, trials, final compression
// (its words: texts.cpp).
#include <algorithm>
#include <cstring>
#include <string>

#include "deflate/deflater.h"
#include "driver.h"
#include "evaluate.h"
#include "headers.h"
#include "png/filter_and_unpack.h"
#include "png/scan_lines.h"
#include "reduction/reduction.h"

namespace brimvale {

// ---------------------------------------------------------------- records

PngColorType PngColorType::grayscale(std::optional<uint16_t> shade) {
  PngColorType t;
  t.kind = Kind::Grayscale;
  t.transparent_shade = shade;
  return t;
}
PngColorType PngColorType::rgb(std::optional<std::array<uint16_t, 3>> color) {
  PngColorType t;
  t.kind = Kind::RGB;
  t.transparent_color = color;
  return t;
}
PngColorType PngColorType::indexed(std::vector<RGBA8> palette) {
  PngColorType t;
  t.kind = Kind::Indexed;
  t.palette = std::move(palette);
  return t;
}
PngColorType PngColorType::grayscale_alpha() {
  PngColorType t;
  t.kind = Kind::GrayscaleAlpha;
  return t;
}
// Relies on a default-constructed PngColorType being RGBA.
PngColorType PngColorType::rgba() { return PngColorType{}; }

unsigned channels(PngColorType::Kind kind) {
  switch (kind) {
    case PngColorType::Kind::RGB:
      return 3;
    case PngColorType::Kind::GrayscaleAlpha:
      return 2;
    case PngColorType::Kind::RGBA:
      return 4;
    default:
      // Grayscale and Indexed both have one sample per pixel.
      return 1;
  }
}

uint8_t ihdr_color_code(PngColorType::Kind kind) {
  // Indexed by the enumerator's value, so the order of Kind must match these PNG codes: grey 0,
  // RGB 2, indexed 3, grey with alpha 4, RGBA 6.
  static constexpr uint8_t kCodes[] = {0, 2, 3, 4, 6};
  return kCodes[static_cast<int>(kind)];
}

ChunkName chunk_name(const char (&text)[5]) { return {uint8_t(text[0]), uint8_t(text[1]), uint8_t(text[2]), uint8_t(text[3])}; }

RowFilterStrategy RowFilterStrategy::fixed(PngFilterType filter) {
  RowFilterStrategy s;
  s.filter = filter;
  return s;
}
RowFilterStrategy RowFilterStrategy::heuristic(Kind kind) {
  RowFilterStrategy s;
  s.kind = kind;
  return s;
}
RowFilterStrategy RowFilterStrategy::brute_force(uint64_t lines, uint8_t level) {
  RowFilterStrategy s;
  s.kind = Kind::BruteForce;
  s.lines = lines;
  s.level = level;
  return s;
}
RowFilterStrategy RowFilterStrategy::row_list(std::vector<uint8_t> types) {
  RowFilterStrategy s;
  s.kind = Kind::PerRowList;
  s.per_row = std::move(types);
  return s;
}

// Orders by kind first and then by just the fields that kind uses, so two heuristics of the same
// kind are equivalent. Brute force over 3 lines sorts before 4 lines, and equal lines go by level.
bool operator<(const RowFilterStrategy& a, const RowFilterStrategy& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  switch (a.kind) {
    case RowFilterStrategy::Kind::FixedFilter:
      return a.filter < b.filter;
    case RowFilterStrategy::Kind::BruteForce:
      return a.lines != b.lines ? a.lines < b.lines : a.level < b.level;
    case RowFilterStrategy::Kind::PerRowList:
      return a.per_row < b.per_row;  // lexicographic, a shorter prefix first
    default:
      return false;
  }
}

DeflateMethod DeflateMethod::libdeflate(uint8_t level) {
  DeflateMethod m;
  m.level = level;
  return m;
}
DeflateMethod DeflateMethod::zopfli(uint64_t iterations, uint64_t stall_limit, uint16_t max_block_splits) {
  DeflateMethod m;
  m.kind = Kind::Zopfli;
  m.level = 0;
  m.iterations = iterations;
  m.stall_limit = stall_limit;
  m.max_block_splits = max_block_splits;
  return m;
}

void add_strategy(std::vector<RowFilterStrategy>& set, const RowFilterStrategy& strategy) {
  // A linear search instead of a sorted set keeps the order in which strategies were added; a
  // duplicate is ignored.
  if (std::find(set.begin(), set.end(), strategy) == set.end()) set.push_back(strategy);
}

PngOptimizeError PngOptimizeError::other(std::string text) {
  PngOptimizeError e;
  e.kind = Kind::Other;
  e.text = std::move(text);
  return e;
}

// ---------------------------------------------------------------- entry points

namespace {

// Runs an entry point, answering OutOfMemory when an allocation inside it fails (a
// size past any memory included), and a Zopfli slice compressor's error, wherever in
// the pool's tasks it failed.
template <typename Body>
auto with_memory_guard(Body&& body) -> decltype(body()) {
  // The two empty handlers fall through to the shared OutOfMemory answer below. Exceptions of
  // other types pass on to the caller.
  try {
    return body();
  } catch (const SliceFailure& failure) {
    return failure.error;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  PngOptimizeError error;
  error.kind = PngOptimizeError::Kind::OutOfMemory;
  return error;
}

Result<RawPngImage> new_raw_png_image_unguarded(uint32_t width, uint32_t height, PngColorType color_type,
                                                std::vector<uint8_t> data) {
  // Widened before multiplying: 100000 by 100000 pixels would overflow 32 bits. One byte per
  // sample is assumed, so 10 by 10 RGB needs 300 bytes.
  const uint64_t expected = uint64_t(width) * height * channels(color_type.kind);
  if (data.size() != expected) {
    PngOptimizeError e;
    e.kind = PngOptimizeError::Kind::IncorrectDataLength;
    e.size = data.size();
    e.expected = expected;
    return e;
  }
  if (color_type.kind == PngColorType::Kind::Indexed) {
    const size_t n = color_type.palette.size();
    if (n == 0 || n > 256)
      return PngOptimizeError::other("Palette has " + std::to_string(n) + " entries; 1 to 256 are allowed");
    auto top = std::max_element(data.begin(), data.end());
    // Empty data has no largest index and passes here; validate turns down a zero width or height
    // later.
    if (top != data.end() && *top >= n)
      return PngOptimizeError::other("Pixel index " + std::to_string(*top) + " is beyond the palette of " +
                                     std::to_string(n) + " entries");
  }
  // Bit depth and interlacing keep the defaults of PngRaster.
  auto raster = std::make_shared<PngRaster>();
  raster->width = width;
  raster->height = height;
  raster->color_type = std::move(color_type);
  raster->data = std::move(data);
  return RawPngImage{std::move(raster), {}};
}

}  // namespace

Result<RawPngImage> new_raw_png_image(uint32_t width, uint32_t height, PngColorType color_type,
                                      std::vector<uint8_t> data) {
  return with_memory_guard(
      [&] { return new_raw_png_image_unguarded(width, height, std::move(color_type), std::move(data)); });
}

// Level 2 and any level not listed return the default options unchanged; the others override just
// the fields set here.
PngOptimizeOptions optimizer_options_for_level(int level) {
  using S = RowFilterStrategy;
  PngOptimizeOptions o;
  const S none = S::fixed(PngFilterType::None), sub = S::fixed(PngFilterType::Sub);
  const S entropy = S::heuristic(S::Kind::ByteEntropy), bigrams = S::heuristic(S::Kind::DistinctBigrams);
  const S bigram_entropy = S::heuristic(S::Kind::BigramEntropy);
  switch (level) {
    case 1:
      o.filter_set = {none, bigrams};
      o.deflate_method = DeflateMethod::libdeflate(10);
      break;
    case 2:
      break;
    case 3:
    case 4:
    case 5:
      // Levels 3, 4 and 5 differ in the brute-force window of 3, 4 or 8 rows. Its last argument is
      // the compression level used for scoring rows, not for the final stream.
      o.filter_set = {none, sub, entropy, bigrams, bigram_entropy, S::brute_force(level == 3 ? 3 : level == 4 ? 4 : 8, 1)};
      o.deflate_method = DeflateMethod::libdeflate(level == 3 ? 11 : 12);
      // Level 5 turns quick trials off, so Driver::finish compresses the chosen image with every
      // filter strategy at full strength.
      o.fast_trials = level != 5;
      break;
    default:
      break;
  }
  return o;
}

namespace {

// Checks that a raster describes a PNG image that can be written.
std::optional<PngOptimizeError> validate(const PngRaster& r) {
  using K = PngColorType::Kind;
  // The checks build on each other: the data size is confirmed before the indices are unpacked,
  // and the depth before it is used in shifts.
  if (r.width == 0 || r.height == 0) return PngOptimizeError::other("Image width and height must be at least 1");
  // PNG limits both dimensions to 2^31 - 1.
  if (r.width > 0x7FFFFFFFu || r.height > 0x7FFFFFFFu)
    return PngOptimizeError::other("Image width and height must be below 2^31");
  const unsigned d = static_cast<unsigned>(r.bit_depth);
  const K k = r.color_type.kind;
  bool depth_ok = false;
  switch (k) {
    case K::Grayscale:
      depth_ok = d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
      break;
    case K::Indexed:
      depth_ok = d == 1 || d == 2 || d == 4 || d == 8;
      break;
    default:
      // RGB and the two alpha types have no packed depths in PNG.
      depth_ok = d == 8 || d == 16;
      break;
  }
  // An interlace value other than 0 or 1 is reported with the same error kind as a bad depth.
  if (!depth_ok || r.interlace > 1) {
    PngOptimizeError e;
    e.kind = PngOptimizeError::Kind::InvalidDepthForType;
    e.depth = r.bit_depth;
    e.color_type = r.color_type;
    return e;
  }
  const uint64_t expected = raster_bytes(r.width, r.height, bits_per_pixel(r), r.interlace);
  if (r.data.size() != expected) {
    PngOptimizeError e;
    e.kind = PngOptimizeError::Kind::IncorrectDataLength;
    e.size = r.data.size();
    e.expected = expected;
    return e;
  }
  if (k == K::Indexed) {
    const size_t n = r.color_type.palette.size();
    // A 4-bit image can address at most 16 entries, an 8-bit one 256.
    if (n == 0 || n > (1u << d))
      return PngOptimizeError::other("Palette has " + std::to_string(n) + " entries; 1 to " +
                                     std::to_string(1u << d) + " are allowed");
    // Packed samples are spread to one index per byte so that they can be compared with the
    // palette size. The unpacked raster must outlive the reference taken on the next line.
    RasterRef unpacked = d < 8 ? expand_to_8_bits(r) : nullptr;
    const std::vector<uint8_t>& indices = unpacked ? unpacked->data : r.data;
    {
      auto top = std::max_element(indices.begin(), indices.end());
      if (top != indices.end() && *top >= n)
        return PngOptimizeError::other("Pixel index " + std::to_string(*top) + " is beyond the palette of " +
                                       std::to_string(n) + " entries");
    }
  }
  // Transparent values are given at the image's own depth: 4 bits allow 0 to 15.
  const uint32_t max_sample = d == 16 ? 65535 : (1u << d) - 1;
  if (r.color_type.transparent_shade && *r.color_type.transparent_shade > max_sample)
    return PngOptimizeError::other("Transparent shade does not fit the bit depth");
  if (r.color_type.transparent_color)
    for (uint16_t v : *r.color_type.transparent_color)
      if (v > max_sample) return PngOptimizeError::other("Transparent colour does not fit the bit depth");
  return std::nullopt;
}

bool contains_strategy(const std::vector<RowFilterStrategy>& set, const RowFilterStrategy& s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A raster's description without its samples: what the file's header needs, and
// what the run compares its choice with.
RasterRef header_of(const PngRaster& raster) {
  auto header = std::make_shared<PngRaster>();
  header->color_type = raster.color_type;
  header->width = raster.width;
  header->height = raster.height;
  header->interlace = raster.interlace;
  header->bit_depth = raster.bit_depth;
  return header;
}

// One run of the driver over a raster.
class Driver {
 public:
  // Members are initialized in the order of their declaration, so input_ copies the header before
  // current_ takes the raster over. Declaring current_ first would make input_ read a moved-from
  // pointer.
  Driver(RasterRef input, const PngOptimizeOptions& options, std::shared_ptr<Deadline> deadline,
         std::vector<std::string>* submissions)
      : input_(header_of(*input)), o_(options), deadline_(std::move(deadline)), submissions_(submissions),
        current_(std::move(input)) {
    const size_t n = o_.filter_set.size();
    const DeflateMethod& m = o_.deflate_method;
    const bool lib = m.kind == DeflateMethod::Kind::Libdeflate;
    // Trials use a cheaper level than the final compression. libdeflate 10 is tried at 5 and
    // libdeflate 3 at 3; libdeflate 12 or Zopfli is tried at 7 with fewer than five filters, else
    // at 8.
    eval_level_ = lib && m.level < 11 ? std::min<uint8_t>(m.level, 5) : (n < 5 ? 7 : 8);
    // One or two strategies are all tried on each candidate. With three or more, None and
    // DistinctBigrams stand in for the set, and finish tries the rest on the chosen image.
    if (n < 3)
      eval_set_ = o_.filter_set;
    else
      eval_set_ = {RowFilterStrategy::fixed(PngFilterType::None),
                   RowFilterStrategy::heuristic(RowFilterStrategy::Kind::DistinctBigrams)};
    // When trial and final level agree, which the line above allows for levels up to 5, the
    // winning trial's stream can serve as the result.
    keep_idat_ = lib && m.level == eval_level_;
    // The costlier searches follow the strength of the final method. libdeflate 11 with six
    // filters turns on extra orderings and the deep search but not battiato; libdeflate 12 and
    // Zopfli turn on all three.
    extra_orderings_ = !lib || m.level >= 11;
    deep_search_ = !lib || m.level >= 12 || (m.level == 11 && n >= 5);
    battiato_ = !lib || m.level >= 12;
  }

  std::optional<TrialCandidate> run();

 private:
  void submit(const RasterRef& image, std::string description) {
    // Copied here because the evaluator takes the string on the next line.
    if (submissions_) submissions_->push_back(description);
    evaluator_->submit_candidate(image, std::move(description), held_bytes());
    submitted_ = true;
  }
  // The bytes of the rasters the run keeps, each counted once.
  uint64_t held_bytes() const {
    // The three pointers may share one raster, so each is compared with those before it to avoid
    // counting the same samples twice.
    auto size = [](const RasterRef& r) -> uint64_t { return r ? r->data.size() : 0; };
    return size(current_) + (baseline_ != current_ ? size(baseline_) : 0) +
           (indexed_ != current_ && indexed_ != baseline_ ? size(indexed_) : 0);
  }
  // Under a memory limit, a reduction of the current raster (at most its size)
  // first waits for trials that would not leave room for it.
  void make_room_for_reduction() { evaluator_->make_room(current_->data.size(), held_bytes()); }
  void try_candidate(const RasterRef& image) { submit(image, color_type_description(image->color_type)); }
  // For reductions taken without a trial: the earlier form leaves the competition for good.
  void replace_both(const RasterRef& image) { current_ = baseline_ = image; }
  // Starting the final compression early pays when the trials are few and leave
  // threads idle (the quick presets); with many trials the pool is busy anyway and
  // the extra compressions only slow the trials down.
  bool final_early() const {
    return !keep_idat_ && o_.fast_trials && o_.deflate_method.kind == DeflateMethod::Kind::Libdeflate &&
           o_.deflate_method.level <= 10 && o_.filter_set.size() <= 2;
  }

  void stage_palette_reduction();
  void stage_alpha_removal();
  void stage_indexed_expansion();
  void stage_to_indexed();
  void stage_orderings();
  void stage_bit_depth();
  std::optional<TrialCandidate> finish(std::optional<TrialCandidate> trial, RasterRef chosen);

  RasterRef input_;  // the input's header: the raster itself is current_ until replaced
  // A reference, so the options must outlive the driver; optimize_raster runs it within a single
  // expression.
  const PngOptimizeOptions& o_;
  std::shared_ptr<Deadline> deadline_;
  std::vector<std::string>* submissions_;
  uint8_t eval_level_ = 0;
  std::vector<RowFilterStrategy> eval_set_;
  bool keep_idat_ = false, extra_orderings_ = false, deep_search_ = false, battiato_ = false;

  std::unique_ptr<CandidateEvaluator> evaluator_;
  // current_ is what the next stage works on, baseline_ is the form the candidates must beat, and
  // indexed_ is the palette version from stage_to_indexed, null if none was made.
  RasterRef current_, baseline_, indexed_;
  bool submitted_ = false;
};

std::optional<TrialCandidate> Driver::run() {
  // Must exist before the stages, which submit candidates to it and ask it to make room.
  evaluator_ = std::make_unique<CandidateEvaluator>(deadline_, eval_set_, DeflateMethod::libdeflate(eval_level_),
                                                    false, keep_idat_, o_.memory_limit);
  // Comes before the first submission so that it applies to each candidate.
  if (final_early()) evaluator_->compress_final_early(o_.deflate_method, o_.alpha_cleanup);
  baseline_ = current_;

  // These reductions are taken as they come. A null result means there was nothing to change, and
  // each step works on the output of the one before.
  if (o_.alpha_cleanup)
    if (auto r = zero_transparent_pixels(*current_)) replace_both(r);
  if (o_.reduce_bit_depth)
    if (auto r = reduce_16_to_8_bits(*current_, o_.scale_16_to_8)) replace_both(r);
  if (o_.reduce_color_type && o_.reduce_to_grayscale)
    if (auto r = convert_rgb_to_grayscale(*current_)) replace_both(r);
  // Packed samples are spread to a byte each because the palette stages accept 8-bit images alone;
  // stage_bit_depth looks for a packed form again at the end.
  if (o_.reduce_bit_depth)
    if (auto r = expand_to_8_bits(*current_)) replace_both(r);
  if (o_.interlace_mode != 2)
    if (auto r = change_interlacing(*current_, o_.interlace_mode)) replace_both(r);

  stage_palette_reduction();
  if (o_.reduce_color_type) {
    stage_alpha_removal();
    if (deep_search_) stage_indexed_expansion();
  }
  if (o_.reduce_color_type && o_.reduce_palette) stage_to_indexed();
  if (o_.reduce_palette && extra_orderings_) stage_orderings();
  if (o_.reduce_bit_depth) stage_bit_depth();

  // Choice: the baseline goes last, so it wins every tie.
  if (submitted_) try_candidate(baseline_);
  std::optional<TrialCandidate> trial = evaluator_->best_candidate();
  // Without a trial the baseline is used, and finish has to compress it.
  RasterRef chosen = trial ? trial->image : baseline_;
  // The driver's own references go now, so that the samples can be freed in finish as soon as they
  // are filtered.
  current_.reset();
  baseline_.reset();
  indexed_.reset();
  return finish(std::move(trial), std::move(chosen));
}

void Driver::stage_palette_reduction() {
  if (!o_.reduce_palette || deadline_->expired()) return;
  make_room_for_reduction();
  if (current_->color_type.kind != PngColorType::Kind::Indexed || current_->bit_depth != BitDepth::Eight) return;
  if (auto r = compact_palette(*current_, o_.alpha_cleanup)) {
    // Equal samples mean that just the palette changed, so the old form has no advantage to test.
    // Renumbered indices may compress worse, so the old baseline stays in the running.
    if (r->data == baseline_->data)
      replace_both(r);
    else
      current_ = r;
  }
  if (auto r = sort_palette_by_luma(*current_)) current_ = r;
  // Compares pointers: a candidate is submitted when compaction or sorting made a new raster that
  // has not become the baseline.
  if (current_ != baseline_) submit(current_, "Indexed (luma sort)");
}

void Driver::stage_alpha_removal() {
  if (deadline_->expired()) return;
  make_room_for_reduction();
  RasterRef n = remove_alpha_channel(*current_, o_.alpha_cleanup);
  if (!n) return;
  const bool transparent = n->color_type.transparent_color || n->color_type.transparent_shade;
  // A transparent colour costs a tRNS chunk, so a saving of up to 1000 bytes is put to a trial
  // against the baseline; from 1001 on, or with no transparency, the result replaces both. The
  // subtraction is signed so that a negative saving cannot wrap.
  if (transparent && int64_t(baseline_->data.size()) - int64_t(n->data.size()) < 1001) {
    try_candidate(n);
    current_ = n;
  } else {
    replace_both(n);
  }
}

void Driver::stage_indexed_expansion() {
  if (deadline_->expired()) return;
  make_room_for_reduction();
  // Just a side candidate: current_ stays indexed for the stages that follow.
  if (auto r = expand_indexed_to_direct(*current_, o_.alpha_cleanup, o_.reduce_to_grayscale)) try_candidate(r);
}

void Driver::stage_to_indexed() {
  if (deadline_->expired()) return;
  using K = PngColorType::Kind;
  const K k = current_->color_type.kind;
  if (current_->bit_depth != BitDepth::Eight || k == K::Indexed) return;
  // Moving from grey to a palette counts as a grey switch in apply_chunk_rules_after and would
  // cost the image its colour profile chunks.
  if ((k == K::Grayscale || k == K::GrayscaleAlpha) && !o_.reduce_to_grayscale) return;
  make_room_for_reduction();
  RasterRef r = convert_to_indexed(*current_);
  if (!r) return;
  if (auto sorted = sort_palette_by_luma(*r)) r = sorted;
  // Kept apart from current_, so the ordering and bit-depth stages can work on the palette form
  // while the direct form remains available.
  indexed_ = r;
  // A saving of more than 20000 raw bytes makes the palette form the baseline without a trial. A
  // 200 by 200 RGB image shrinks from 120000 to 40000 bytes and qualifies; smaller savings are
  // decided by compressing.
  if (int64_t(current_->data.size()) - int64_t(indexed_->data.size()) > 20000)
    baseline_ = indexed_;
  else
    submit(indexed_, "Indexed (luma sort)");
}

void Driver::stage_orderings() {
  if (deadline_->expired()) return;
  make_room_for_reduction();
  // Starts with the baseline's colour type, so an ordering that leads back to the same palette is
  // not submitted again.
  std::vector<PngColorType> tried{baseline_->color_type};
  const RasterRef& image = indexed_ ? indexed_ : current_;
  if (image->color_type.kind != PngColorType::Kind::Indexed || image->bit_depth != BitDepth::Eight ||
      image->color_type.palette.size() < 3)
    return;
  const size_t n = image->color_type.palette.size();
  // Indices past the palette end the stage before the adjacency matrix is built from them.
  if (std::any_of(image->data.begin(), image->data.end(), [n](uint8_t i) { return i >= n; })) return;
  const Adjacency matrix = adjacency_matrix(*image);
  const std::vector<uint64_t> edges = sorted_edges(matrix);
  if (edges.empty()) return;

  // Both orderings start from the same image and not from each other's result.
  auto try_order = [&](const std::vector<uint8_t>& order, const char* description) {
    RasterRef r = apply_palette_remap(*image, order);
    if (!r || color_type_tried(r->color_type, tried, tried.size())) return;
    tried.push_back(r->color_type);
    submit(r, description);
  };
  // The deadline is checked again before each ordering, as computing one can take long.
  if (!deadline_->expired()) try_order(order_palette_ezeng(*image, matrix, edges, deep_search_), "Indexed (ezeng sort)");
  if (battiato_ && !deadline_->expired())
    try_order(order_palette_battiato(n, matrix, edges), "Indexed (battiato sort)");
}

void Driver::stage_bit_depth() {
  if (deadline_->expired()) return;
  make_room_for_reduction();
  RasterRef r1 = reduce_to_low_bit_depth(*current_);
  // The palette form is packed when the current raster cannot be, or as well during a deep search.
  // It is submitted just when its samples differ from r1's.
  if ((!r1 || deep_search_) && !deadline_->expired() && indexed_) {
    RasterRef r2 = reduce_to_low_bit_depth(*indexed_);
    if (r2 && (!r1 || r2->data != r1->data)) try_candidate(r2);
  }
  if (r1) try_candidate(r1);
}

std::optional<TrialCandidate> Driver::finish(std::optional<TrialCandidate> trial, RasterRef chosen) {
  // Compares the choice with the header saved at the start, as the input's samples may be gone by
  // now.
  const bool same_form = chosen->color_type == input_->color_type && chosen->bit_depth == input_->bit_depth &&
                         chosen->interlace == input_->interlace;
  // Without recode_idat an image in its original form is not compressed here; it is returned just
  // when its trial already carries a stream.
  if (same_form && !o_.recode_idat) {
    if (!trial || !trial->idat) return std::nullopt;
    return trial;
  }

  const bool had_trial = trial.has_value();
  const uint64_t held = chosen->data.size();
  // The thorough path: the whole filter set runs again on the chosen image with the final method,
  // and its outcome replaces the trial's. A single filter without an earlier trial goes this way
  // too, since there is nothing to choose between.
  if (!o_.fast_trials || (o_.filter_set.size() < 2 && !had_trial)) {
    CandidateEvaluator full(deadline_, o_.filter_set, o_.deflate_method, o_.alpha_cleanup, true, o_.memory_limit);
    full.submit_candidate(chosen, color_type_description(chosen->color_type), held);
    trial = full.best_candidate();
  } else {
    std::vector<RowFilterStrategy> remaining;
    // Strategies the trials already ran on this image are left out; if there was no trial, the
    // full set is run.
    for (const auto& s : o_.filter_set)
      if (!had_trial || !contains_strategy(eval_set_, s)) remaining.push_back(s);
    if (!remaining.empty()) {
      CandidateEvaluator rest(deadline_, remaining, DeflateMethod::libdeflate(eval_level_), o_.alpha_cleanup,
                              keep_idat_, o_.memory_limit);
      if (final_early()) rest.compress_final_early(o_.deflate_method, o_.alpha_cleanup);
      // The earlier trial's size is the mark to beat, so an empty answer below leaves that trial
      // in place.
      if (trial) rest.lower_best_size(trial->estimated_size);
      rest.submit_candidate(chosen, color_type_description(chosen->color_type), held);
      if (auto better = rest.best_candidate()) trial = std::move(better);
    }
  }
  chosen.reset();  // the winning trial holds its raster
  if (!trial) return std::nullopt;

  // From here on only the raster's header is needed: the samples go as soon as
  // they have been filtered.
  if (!trial->idat && trial->final_idat && trial->final_idat->has_value()) {
    trial->idat = std::make_shared<const std::vector<uint8_t>>(std::move(**trial->final_idat));
    trial->idat_length = trial->idat->size();
    trial->estimated_size = trial->idat_length + chunk_overhead(trial->image->color_type);
  }
  if (!trial->idat) {
    FilteredImage filtered = filter_image(*trial->image, trial->effective_strategy, o_.alpha_cleanup);
    // Swapping in the header drops this reference to the samples before the final compression,
    // when memory use is high.
    trial->image = header_of(*trial->image);
    auto stream = deflate_smallest(o_.deflate_method, std::move(filtered.bytes), std::nullopt);
    // A failed compression ends as an empty result, which optimize reports as an error.
    if (!stream.ok()) return std::nullopt;
    trial->idat_length = stream.value().size();
    trial->estimated_size = trial->idat_length + chunk_overhead(trial->image->color_type);
    // The stream is moved last, after its length has been read.
    trial->idat = std::make_shared<const std::vector<uint8_t>>(std::move(stream.value()));
  }
  // Covers the paths that arrived with a finished stream and still hold the samples.
  trial->image = header_of(*trial->image);
  return trial;
}

}  // namespace

std::optional<TrialCandidate> optimize_raster(RasterRef raster, const PngOptimizeOptions& options,
                                              std::shared_ptr<Deadline> deadline,
                                              std::vector<std::string>* submissions) {
  return Driver(std::move(raster), options, std::move(deadline), submissions).run();
}

namespace {

// The run itself; `raster` is the caller's reference, or the only one when handed over.
Result<std::vector<uint8_t>> optimize(RasterRef raster, const std::vector<ExtraChunk>& extra_chunks,
                                      const PngOptimizeOptions& options, OptimizeReport* report) {
  if (!raster) return PngOptimizeError::other("No image data");
  if (auto error = validate(*raster)) return *error;

  auto deadline = Deadline::make(options.time_limit);
  // A copy, because the chunk rules switch options off and the caller's options must stay as they
  // are.
  PngOptimizeOptions o = options;
  // Strip first, then apply the rules, so that just the surviving chunks influence the options.
  std::vector<ExtraChunk> chunks = filter_extra_chunks(extra_chunks, o.strip_mode);
  apply_chunk_rules_before(chunks, o);

  // Taken before the raster is moved away; apply_chunk_rules_after needs the original colour type
  // and depth.
  const RasterRef input = header_of(*raster);
  std::optional<TrialCandidate> result = optimize_raster(std::move(raster), o, deadline);
  if (!result || !result->idat) return PngOptimizeError::other("Failed to optimize input data");

  apply_chunk_rules_after(chunks, *result->image, *input);
  if (report) {
    report->color_type = result->image->color_type;
    report->bit_depth = result->image->bit_depth;
    report->strategy = result->strategy;
  }
  // The chosen raster is a header by now; only the stream is held while the file is made.
  const RasterRef chosen = result->image;
  const Stream idat = std::move(result->idat);
  result.reset();
  return write_png(*chosen, *idat, chunks);
}

}  // namespace

Result<std::vector<uint8_t>> optimize_to_png(const RawPngImage& raw, const PngOptimizeOptions& options,
                                             OptimizeReport* report) {
  // The caller's image keeps its reference, so its samples stay in memory for the whole run.
  return with_memory_guard([&] { return optimize(raw.raster, raw.extra_chunks, options, report); });
}

Result<std::vector<uint8_t>> optimize_to_png(RawPngImage&& raw, const PngOptimizeOptions& options,
                                             OptimizeReport* report) {
  return with_memory_guard([&]() -> Result<std::vector<uint8_t>> {
    const std::vector<ExtraChunk> chunks = std::move(raw.extra_chunks);
    // Hands over this reference, so if no one else shares the raster its samples can be freed once
    // a reduction replaces it.
    return optimize(std::move(raw.raster), chunks, options, report);
  });
}

}  // namespace brimvale
