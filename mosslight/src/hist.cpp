// The weighted colour histogram and its items.
#include "hist.h"

#include <bit>

#include "internal.h"

namespace mosslight {

// ---- table ----

void HistogramTable::reserve(size_t extra) {
  const size_t wanted = size_ + extra;
  // Keep the load at or below 3/4 after `extra` insertions.
  if (wanted * 4 <= slots_.size() * 3) return;
  // The capacity has to be a power of two, since slot_of takes the top bits of the hash and
  // probing wraps with a mask. For 100 wanted entries, 100 * 4 / 3 + 1 = 134 rounds up to 256
  // slots. reserve(0) on a table without slots has already returned and allocates nothing.
  rehash(std::bit_ceil(std::max<size_t>(wanted * 4 / 3 + 1, 16)));
}

void HistogramTable::rehash(size_t capacity) {
  // Running out of memory here leaves the table as it was; the stage answers
  // OUT_OF_MEMORY.
  std::vector<HistogramSlot, LargePageAllocator<HistogramSlot>> grown(capacity, HistogramSlot{0, 0});
  std::swap(slots_, grown);
  // slot_of keeps the top log2(capacity) bits of its 32-bit product: 256 slots give a shift of 24
  // and indices 0..255. The minimum of 16 slots keeps the shift below 32.
  shift_ = 32 - std::countr_zero(capacity);
  const size_t mask = capacity - 1;
  for (const HistogramSlot& slot : grown) {
    if (slot.weight == 0) continue;
    // Keys in the old table all differ, so the first free slot will do without comparing keys.
    size_t i = slot_of(key_of(slot.rgba));
    while (slots_[i].weight != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

HistogramSlot* HistogramTable::slot_for(uint32_t rgba) {
  // Grows before probing, even if the key turns out to be present: 16 slots hold 12 entries, and
  // the next call doubles them. The empty slots this guarantees are what ends the probe loop. A
  // table without slots starts at 16.
  if ((size_ + 1) * 4 > slots_.size() * 3) rehash(std::max<size_t>(slots_.size() * 2, 16));
  const uint32_t key = key_of(rgba);
  const size_t mask = slots_.size() - 1;
  size_t i = slot_of(key);
  while (true) {
    HistogramSlot& slot = slots_[i];
    if (slot.weight == 0) {
      // The slot still reads as empty until the caller gives it a weight, though size_ already
      // counts it. Both put and count_pixels do so before the next lookup; otherwise probes and
      // for_each would miss the entry.
      slot = HistogramSlot{rgba, 0};
      ++size_;
      return &slot;
    }
    // Comparing keys rather than colours lets similar colours share an entry: with 1 posterized
    // bit, reds 200 and 201 both become 200 in the key. The colour stored first is kept.
    if (key_of(slot.rgba) == key) return &slot;
    i = (i + 1) & mask;
  }
}

void HistogramTable::put(uint32_t rgba, uint32_t weight) {
  HistogramSlot* slot = slot_for(rgba);
  slot->rgba = rgba;
  slot->weight = weight;
}

// ---- histogram ----

void ColorHistogramDeleter::operator()(ColorHistogram* histogram) const { delete histogram; }

HistogramPtr create_histogram(uint8_t posterize_bits, uint32_t max_histogram_entries) {
  try {
    HistogramPtr histogram(new ColorHistogram);
    histogram->posterize_bits = posterize_bits;
    histogram->entries = HistogramTable(posterize_bits);
    histogram->max_histogram_entries = max_histogram_entries;
    return histogram;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

HistogramPtr create_histogram(const QuantizerSettings& settings) {
  return create_histogram(
      std::max(settings.min_posterization_output, settings.min_posterization_input),
      settings.max_histogram_entries);
}

void free_color_histogram(HistogramPtr& histogram) { histogram.reset(); }

size_t histogram_size(const ColorHistogram& histogram) { return histogram.entries.size(); }

namespace {

void reposterize_histogram(ColorHistogram& histogram, uint8_t bits) {
  if (bits <= histogram.posterize_bits) return;
  histogram.posterize_bits = bits;
  HistogramTable coarse(bits);
  coarse.reserve(histogram.entries.size());
  histogram.entries.for_each([&](const HistogramSlot& slot) { coarse.put(slot.rgba, slot.weight); });
  histogram.entries = std::move(coarse);
}

void count_pixels(ColorHistogram& histogram, const QuantImage& image) {
  const uint8_t* weights = image.importance_map ? image.importance_map->data() : nullptr;
  HistogramTable& table = histogram.entries;
  const uint64_t count = image.pixel_count();
  // Neighbouring pixels often share a colour: a run of equal pixels reuses the entry
  // of the last lookup, which no insertion can have moved since. Pixels go in blocks
  // whose slots are prefetched first, since the table is far larger than the caches.
  constexpr uint64_t kBlock = 64;
  std::array<uint32_t, kBlock> colours;
  HistogramSlot* last = nullptr;
  uint32_t last_rgba = 0;
  for (uint64_t base = 0; base < count; base += kBlock) {
    const uint64_t n = std::min(kBlock, count - base);
    for (uint64_t j = 0; j < n; ++j) {
      const uint8_t* p = image.pixels + (base + j) * 4;
      const uint32_t rgba =
          uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      colours[j] = rgba;
      table.prefetch(rgba);
    }
    for (uint64_t j = 0; j < n; ++j) {
      const uint32_t weight = weights ? weights[base + j] : 255;
      // Has to come before slot_for: an entry left at weight 0 would be counted in size_ yet look
      // like an empty slot.
      if (weight == 0) continue;
      if (!last || colours[j] != last_rgba) {
        last = table.slot_for(colours[j]);
        last_rgba = colours[j];
      }
      // Summed in 64 bits and held at the maximum, because a wrapped sum could land on 0, the mark
      // of an empty slot. At 255 each, 16843009 pixels of one colour reach that maximum.
      const uint64_t sum = uint64_t(last->weight) + weight;
      last->weight = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sum);
    }
  }
}

}  // namespace

namespace {

Status add_image_unguarded(ColorHistogram& histogram, const QuantizerSettings& settings, QuantImage& image) {
  if (!image.importance_map && settings.use_contrast_maps) {
    if (Status maps = compute_contrast_maps(image); !maps) return maps;
  }
  if (image.gamma > 0) histogram.gamma = image.gamma;
  if (!report_progress(settings, 0.4f * float(settings.progress_stage1)))
    return QuantError::Aborted;
  if (!image.pixels) return QuantError::InvalidPointer;

  const uint64_t p = image.pixel_count();
  const uint64_t b =
      std::max(settings.min_posterization_output, settings.min_posterization_input);
  // A guess at the number of distinct colours: 1000000 pixels without posterization give 1000000 /
  // 7 = 142857. A third of the entries already present is then subtracted. Too low a guess only
  // means that slot_for grows the table while counting.
  const uint64_t expected = std::min<uint64_t>(p / (b + 5 + (p > 262144 ? 2 : 0)), 250000);
  const uint64_t present_third = histogram.entries.size() / 3;
  histogram.entries.reserve(expected > present_third ? expected - present_third : 0);

  count_pixels(histogram, image);

  // The entry limit is a trigger, not a ceiling: each added image coarsens the table by at most
  // one bit, and not beyond 3 bits, so the table can stay above the limit.
  if (histogram.entries.size() > histogram.max_histogram_entries && histogram.posterize_bits < 3)
    reposterize_histogram(histogram, histogram.posterize_bits + 1);
  return Done{};
}

}  // namespace

Status add_image_to_histogram(ColorHistogram& histogram, const QuantizerSettings& settings,
                              QuantImage& image) {
  return with_memory_guard([&] { return add_image_unguarded(histogram, settings, image); });
}

Result<HistogramItems> finalize_histogram(const ColorHistogram& histogram, double gamma) {
  // One of 16 clusters, from the top bit of each channel: opaque pure red has r and a set, giving
  // 8 + 1 = 9.
  const auto cluster_of = [](uint32_t rgba) {
    const uint32_t r = rgba & 0xFF, g = (rgba >> 8) & 0xFF, b = (rgba >> 16) & 0xFF, a = rgba >> 24;
    return (r >> 7) << 3 | (g >> 7) << 2 | (b >> 7) << 1 | (a >> 7);
  };
  HistogramItems out;
  if (!try_resize(out.items, histogram.entries.size())) return QuantError::OutOfMemory;

  // Two walks over the table in its order: one to size the clusters and total the
  // weights, one to place the items.
  std::array<uint32_t, 16> counts{};
  double total = 0;
  histogram.entries.for_each([&](const HistogramSlot& slot) {
    ++counts[cluster_of(slot.rgba)];
    total += double(float(slot.weight));
  });
  std::array<uint32_t, 16> next{};
  uint32_t begin = 0;
  for (int k = 0; k < 16; ++k) {
    out.clusters[k] = {begin, begin + counts[k]};
    next[k] = begin;
    begin += counts[k];
  }

  // The factor is 0.1 / 255, so after the division by 255 below no colour weighs more than a tenth
  // of the uncapped total. With 10000 pixels of weight 255 the cap is 1000, and a colour covering
  // 6000 of them counts as 1000.
  const float cap = float(total * 0.0003921568627450981);
  const GammaTable lut = make_gamma_table(gamma);
  const float inv255 = 1.0f / 255.0f;
  histogram.entries.for_each([&](const HistogramSlot& slot) {
    const uint32_t c = slot.rgba;
    HistogramItem& item = out.items[next[cluster_of(c)]++];
    item.color = to_float_pixel(lut, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, c >> 24);
    const float weight = std::min(float(slot.weight) * inv255, cap);
    item.perceptual_weight = weight;
    item.adjusted_weight = weight;
    item.color_weight = 0;
    item.tmp = 0;
    out.total_perceptual_weight += double(weight);
  });
  return out;
}

}  // namespace mosslight
