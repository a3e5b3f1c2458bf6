// lumenfold-bench jpeg-scans: the decode of a progressive JPEG next to the same file
// with its last scan repeated (a scan bomb), and their ratio; then legal scan scripts
// that ask for more work than the plain file (DC scans repeated, full-band refinements
// from bit 13, a sequential scan repeated, TIFF strips of such JPEGs), each against
// the plain file of the same picture and coding. --write DIR keeps the files, to
// measure the MCP server on them.
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pipeline/formats.h"
#include "jpeg_writer.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

using Bytes = std::vector<uint8_t>;

// A grey picture: one flat shade (its refinement scans hold next to nothing), a
// smooth gradient with soft waves, or that with sensor-like noise (many non-zero
// coefficients in every scan).
Bytes grey_picture(uint32_t width, uint32_t height, const std::string& kind) {
  Bytes samples(size_t(width) * height, 128);
  if (kind == "flat") return samples;
  const bool noisy = kind == "noisy";
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 8.0f);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const float u = float(x) / float(width), v = float(y) / float(height);
      float value = 60 + 120 * v + 40 * std::sin(u * 11.0f + v * 5.0f);
      if (noisy) value += noise(random);
      samples[size_t(y) * width + x] = uint8_t(std::clamp(value, 0.0f, 255.0f));
    }
  return samples;
}

// A colour picture of the same kind: the grey one with the channels shifted apart.
Bytes colour_picture(uint32_t width, uint32_t height, const std::string& kind) {
  const Bytes grey = grey_picture(width, height, kind);
  Bytes rgb;
  rgb.reserve(grey.size() * 3);
  for (uint8_t v : grey) rgb.insert(rgb.end(), {v, uint8_t(v / 2 + 64), uint8_t(255 - v)});
  return rgb;
}

Bytes progressive_jpeg(const Bytes& samples, uint32_t width, uint32_t height) {
  return encode_jpeg(samples, width, height, {});
}

// Where the last scan (its SOS segment and entropy-coded data) begins: the last
// FF DA outside a marker segment's payload. The file ends in EOI.
size_t last_scan_start(const Bytes& jpeg) {
  size_t last = 0;
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const uint8_t marker = jpeg[at + 1];
    if (marker == 0xD9) break;
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker == 0xDA) last = at;
    at += 2 + length;
    if (marker != 0xDA) continue;
    // Entropy-coded data: up to the next FF that is neither stuffing nor a restart.
    while (at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0)) ++at;
  }
  return last;
}

Bytes with_last_scan_repeated(const Bytes& jpeg, int repeats) {
  const size_t start = last_scan_start(jpeg), end = jpeg.size() - 2;  // before EOI
  Bytes out(jpeg.begin(), jpeg.begin() + end);
  for (int i = 0; i < repeats; ++i) out.insert(out.end(), jpeg.begin() + start, jpeg.begin() + end);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A JPEG cut at its scans: everything before the first scan, and each scan's SOS
// segment with its entropy-coded data. libjpeg's files end in EOI.
struct ScanPieces {
  Bytes head;
  std::vector<Bytes> scans;
};

ScanPieces cut_at_scans(const Bytes& jpeg) {
  std::vector<size_t> starts;
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xD9) {
    const bool scan = jpeg[at + 1] == 0xDA;
    if (scan) starts.push_back(at);
    at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    while (scan && at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0))
      ++at;
  }
  starts.push_back(jpeg.size() - 2);
  ScanPieces pieces{Bytes(jpeg.begin(), jpeg.begin() + starts[0]), {}};
  for (size_t i = 0; i + 1 < starts.size(); ++i) pieces.scans.emplace_back(jpeg.begin() + starts[i], jpeg.begin() + starts[i + 1]);
  return pieces;
}

// One scan of a bomb: a scan of the plain file, optionally with other bit positions
// (its data then decodes to other coefficients, at the same cost).
struct Reuse {
  size_t scan;
  int ah = -1, al = -1;  // -1: as in the file
};

Bytes assemble(const ScanPieces& pieces, const std::vector<Reuse>& order) {
  Bytes out = pieces.head;
  for (const Reuse& reuse : order) {
    Bytes scan = pieces.scans[reuse.scan];
    const size_t bits = 4 + 1 + 2 * size_t(scan[4]) + 2;  // marker, length, Ns, Ns x (Cs, tables), Ss, Se
    if (reuse.ah >= 0) scan[bits] = uint8_t(reuse.ah << 4 | (scan[bits] & 0x0F));
    if (reuse.al >= 0) scan[bits] = uint8_t((scan[bits] & 0xF0) | reuse.al);
    out.insert(out.end(), scan.begin(), scan.end());
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// The scripts the bombs start from. `per_component` lists one component's scans,
// repeated for each component after the DC scan of all of them.
std::vector<Scan> script_of(int components, const std::vector<Scan>& per_component) {
  std::vector<Scan> script{{{}, 0, 0, 0, 0}};
  for (int c = 0; c < components; ++c) {
    script[0].components.push_back(c);
    for (Scan scan : per_component) {
      scan.components = {c};
      script.push_back(scan);
    }
  }
  return script;
}

// DC first, the band in one first scan and its last bit refined, per component.
std::vector<Scan> refinable_script(int components) { return script_of(components, {{{}, 1, 63, 0, 1}, {{}, 1, 63, 1, 0}}); }

// The script above with each component's band sent from bit 13 down, one full-band
// refinement a bit: 13 refinements a component.
std::vector<Reuse> refinements_from_13(int components) {
  std::vector<Reuse> order{{0}};
  for (int c = 0; c < components; ++c) {
    order.push_back({size_t(1 + 2 * c), 0, 13});
    for (int bit = 13; bit >= 1; --bit) order.push_back({size_t(2 + 2 * c), bit, bit - 1});
  }
  return order;
}

// The DC scan at full precision first, then libjpeg's own AC scans of a grey picture.
const std::vector<Scan> kDcFirstScript = {
    {{0}, 0, 0, 0, 0}, {{0}, 1, 5, 0, 2}, {{0}, 6, 63, 0, 2}, {{0}, 1, 63, 2, 1}, {{0}, 1, 63, 1, 0}};

// That file with its DC scan repeated until it has `scans` scans.
std::vector<Reuse> dc_repeated_to(int scans, size_t script_scans) {
  std::vector<Reuse> order(size_t(scans) - script_scans + 1, Reuse{0});
  for (size_t i = 1; i < script_scans; ++i) order.push_back({i});
  return order;
}

// Three sequential scans, one a component, and the first one repeated to 64 scans.
const std::vector<Scan> kSequentialScript = {{{0}, 0, 63, 0, 0}, {{1}, 0, 63, 0, 0}, {{2}, 0, 63, 0, 0}};
std::vector<Reuse> sequential_repeated() {
  std::vector<Reuse> order(62, Reuse{0});
  order.push_back({1});
  order.push_back({2});
  return order;
}

// The first scans of the refinable script, then its refinement over and over up to
// `scans`: what libtiff's JPEG reader allows in a strip (a repeat is only its warning).
std::vector<Reuse> refinement_repeated_to(int scans) {
  std::vector<Reuse> order{{0}, {1}};
  while (int(order.size()) < scans) order.push_back({2});
  return order;
}

// --- TIFF with JPEG strips ---

void put16(Bytes& out, uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(Bytes& out, uint32_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

// A little-endian grey TIFF of width x height whose strips of `rows` rows are the
// given JPEG streams.
Bytes tiff_of_jpeg_strips(uint32_t width, uint32_t height, uint32_t rows, const std::vector<Bytes>& strips) {
  Bytes out = {'I', 'I', 42, 0, 0, 0, 0, 0};
  std::vector<uint32_t> offsets;
  for (const Bytes& strip : strips) {
    offsets.push_back(uint32_t(out.size()));
    out.insert(out.end(), strip.begin(), strip.end());
  }
  const uint32_t arrays = uint32_t(out.size());
  for (uint32_t offset : offsets) put32(out, offset);
  for (const Bytes& strip : strips) put32(out, uint32_t(strip.size()));
  const uint32_t ifd = uint32_t(out.size());
  out[4] = uint8_t(ifd), out[5] = uint8_t(ifd >> 8), out[6] = uint8_t(ifd >> 16), out[7] = uint8_t(ifd >> 24);
  const uint32_t count = uint32_t(strips.size());
  const uint32_t counts_at = arrays + 4 * count;
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const std::vector<Entry> entries = {
      {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8},  {259, 3, 1, 7},  // JPEG
      {262, 3, 1, 1},                                                              // black is zero
      {273, 4, count, count == 1 ? offsets[0] : arrays}, {277, 3, 1, 1}, {278, 4, 1, rows},
      {279, 4, count, count == 1 ? uint32_t(strips[0].size()) : counts_at}};
  put16(out, uint16_t(entries.size()));
  for (const Entry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    put32(out, e.type == 3 && e.count == 1 ? e.value & 0xFFFF : e.value);
  }
  put32(out, 0);
  return out;
}

// The picture cut into strips of `rows` rows, each its own JPEG of `settings`
// rearranged by `order` (none: as encoded).
Bytes tiff_strips(const Bytes& grey, uint32_t width, uint32_t height, uint32_t rows, const JpegSettings& settings,
                  const std::vector<Reuse>& order) {
  std::vector<Bytes> strips;
  for (uint32_t y = 0; y < height; y += rows) {
    const uint32_t strip_rows = std::min(rows, height - y);
    const Bytes part(grey.begin() + size_t(y) * width, grey.begin() + size_t(y + strip_rows) * width);
    const Bytes jpeg = encode_jpeg(part, width, strip_rows, settings);
    strips.push_back(order.empty() ? jpeg : assemble(cut_at_scans(jpeg), order));
  }
  return tiff_of_jpeg_strips(width, height, rows, strips);
}

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}
// Wall and processor time: on a busy machine the processor time still compares.
struct Timing {
  double ms = 0;
  double cpu_ms = 0;
  long peak_kb = 0;
  std::string outcome;
};

Timing time_decode(const Bytes& file, int runs) {
  Timing timing;
  std::vector<double> cpu;
  reset_peak_rss();
  timing.ms = median_ms(runs, [&] {
    const double start = cpu_ms();
    auto image = load_image_bytes(file);
    cpu.push_back(cpu_ms() - start);
    timing.outcome = image.ok() ? "decoded" : image.error();
  });
  timing.cpu_ms = median(cpu);
  timing.peak_kb = peak_rss_kb();
  return timing;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A legal scan script that costs more than the plain file of the same picture,
// and that plain file.
struct Bomb {
  Bytes plain, bomb;
  int scans = 0;  // the bomb's scans (a strip's, in a TIFF)
};

struct CaseSize {
  uint32_t width, height;
};

Bomb make_bomb(const std::string& name, CaseSize size, const std::string& picture) {
  const uint32_t w = size.width, h = size.height;
  const bool arithmetic = name.ends_with("-arith");
  if (name.starts_with("dc-repeat")) {
    const Bytes grey = grey_picture(w, h, picture);
    const Bytes file = encode_jpeg(grey, w, h, {1, true, arithmetic, kDcFirstScript});
    return {encode_jpeg(grey, w, h, {1, true, arithmetic, {}}), assemble(cut_at_scans(file), dc_repeated_to(64, 5)), 64};
  }
  if (name.starts_with("refine13-grey") || name.starts_with("refine13-444")) {
    const int components = name.starts_with("refine13-grey") ? 1 : 3;
    const Bytes samples = components == 1 ? grey_picture(w, h, picture) : colour_picture(w, h, picture);
    const JpegSettings plain{components, false, arithmetic, {}};
    const Bytes file = encode_jpeg(samples, w, h, {components, false, arithmetic, refinable_script(components)});
    const auto order = refinements_from_13(components);
    return {encode_jpeg(samples, w, h, plain), assemble(cut_at_scans(file), order), int(order.size())};
  }
  if (name.starts_with("sequential-repeat")) {
    const Bytes rgb = colour_picture(w, h, picture);
    const Bytes file = encode_jpeg(rgb, w, h, {3, false, arithmetic, kSequentialScript});
    return {encode_jpeg(rgb, w, h, {3, false, arithmetic, {}}), assemble(cut_at_scans(file), sequential_repeated()), 64};
  }
  // TIFF strips of 1000 rows: plainly 3 scans each, against the scripts above.
  const Bytes grey = grey_picture(w, h, picture);
  const uint32_t rows = 1000;
  const JpegSettings refinable{1, false, arithmetic, refinable_script(1)};
  const Bytes plain = tiff_strips(grey, w, h, rows, refinable, {});
  if (name.starts_with("tiff-refine13")) return {plain, tiff_strips(grey, w, h, rows, refinable, refinements_from_13(1)), 15};
  return {plain, tiff_strips(grey, w, h, rows, refinable, refinement_repeated_to(100)), 100};
}

// The bombs of the list, each against the plain file of the same picture and coding.
void run_bombs(const std::vector<std::string>& names, const Options& options, const std::string& picture, int runs,
               const std::string& dir) {
  auto size_of = [&](const std::string& name, const char* fallback) {
    const std::string text = options.get(name, fallback);
    const size_t x = text.find('x');
    return CaseSize{uint32_t(std::stoul(text.substr(0, x))), uint32_t(std::stoul(text.substr(x + 1)))};
  };
  const CaseSize photo = size_of("size", "8000x6000"), flat = size_of("flat-size", "10800x8100"),
                 tiff = size_of("tiff-size", "13000x10000");
  std::printf("\n%-24s %6s %10s %9s %9s %9s %8s %9s %8s  %s\n", "bomb", "scans", "bytes", "plain ms", "ms", "x plain",
              "plain cpu", "cpu ms", "x plain", "outcome");
  for (const std::string& name : names) {
    // The flat picture at 10800 x 8100 makes the 1,256-byte arithmetic-coded file.
    const bool tiny = name.starts_with("flat-");
    const std::string bomb_name = tiny ? name.substr(5) : name;
    const CaseSize size = name.starts_with("tiff-") ? tiff : tiny ? flat : photo;
    const Bomb bomb = make_bomb(bomb_name, size, tiny ? "flat" : picture);
    const Timing base = time_decode(bomb.plain, runs), timing = time_decode(bomb.bomb, runs);
    std::printf("%-24s %6d %10zu %9.0f %9.0f %9.2f %8.0f %9.0f %8.2f  %s\n", name.c_str(), bomb.scans, bomb.bomb.size(),
                base.ms, timing.ms, timing.ms / base.ms, base.cpu_ms, timing.cpu_ms, timing.cpu_ms / base.cpu_ms,
                timing.outcome.c_str());
    if (base.outcome != "decoded") std::printf("%-24s plain file: %s\n", "", base.outcome.c_str());
    if (!dir.empty()) {
      const std::string extension = name.starts_with("tiff-") ? ".tif" : ".jpg";
      write_file(std::filesystem::path(dir) / (name + "-plain" + extension), bomb.plain);
      write_file(std::filesystem::path(dir) / (name + extension), bomb.bomb);
    }
  }
}

const char* const kAllBombs =
    "dc-repeat,dc-repeat-arith,refine13-grey,refine13-grey-arith,refine13-444,refine13-444-arith,"
    "flat-refine13-grey-arith,flat-dc-repeat-arith,sequential-repeat,sequential-repeat-arith,tiff-refine13,tiff-refine13-arith,"
    "tiff-100-scans-arith";

int run_jpeg_scans(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const uint32_t width = uint32_t(std::stoul(options.get("width", "8000")));
  const uint32_t height = uint32_t(std::stoul(options.get("height", "6000")));
  const int runs = std::stoi(options.get("runs", "3"));
  const std::string picture = options.get("picture", "flat");
  const std::string dir = options.get("write", "");
  std::vector<int> repeat_counts;
  std::stringstream list(options.get("repeats", "10,58,59,100,2000"));
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) repeat_counts.push_back(std::stoi(item));

  std::vector<std::string> bombs;
  std::stringstream bomb_list(options.get("bombs", kAllBombs));
  for (std::string item; std::getline(bomb_list, item, ',');) bombs.push_back(item);
  if (repeat_counts.empty()) {
    run_bombs(bombs, options, picture, runs, dir);
    return 0;
  }
  const Bytes plain = progressive_jpeg(grey_picture(width, height, picture), width, height);
  const Timing base = time_decode(plain, runs);
  std::printf("%ux%u grey, %s, progressive: %zu bytes, decode %.0f ms (processor %.0f ms), peak RSS %ld MiB (%s)\n",
              width, height, picture.c_str(), plain.size(), base.ms, base.cpu_ms, base.peak_kb / 1024,
              base.outcome.c_str());
  if (!dir.empty()) write_file(std::filesystem::path(dir) / "plain.jpg", plain);
  std::printf("%8s %8s %10s %8s %10s %8s  %s\n", "repeats", "bytes", "ms", "x plain", "cpu ms", "x plain", "outcome");
  const size_t last_scan = plain.size() - 2 - last_scan_start(plain);
  for (int repeats : repeat_counts) {
    if (plain.size() + size_t(repeats) * last_scan > kMaxImageFileBytes) {
      std::printf("%8d  skipped: the file would be larger than the %llu MiB that is read at all\n", repeats,
                  (unsigned long long)(kMaxImageFileBytes >> 20));
      continue;
    }
    const Bytes bomb = with_last_scan_repeated(plain, repeats);
    // Few runs of a slow file: its time is what is being shown.
    const Timing timing = time_decode(bomb, repeats > 200 ? 1 : runs);
    std::printf("%8d %8zu %10.0f %8.2f %10.0f %8.2f  %s\n", repeats, bomb.size(), timing.ms, timing.ms / base.ms,
                timing.cpu_ms, timing.cpu_ms / base.cpu_ms, timing.outcome.c_str());
    if (!dir.empty()) write_file(std::filesystem::path(dir) / ("bomb-" + std::to_string(repeats) + ".jpg"), bomb);
  }
  run_bombs(bombs, options, picture, runs, dir);
  return 0;
}

const bool registered = register_command(
    "jpeg-scans", "jpeg-scans [--width 8000] [--height 6000] [--picture flat|smooth|noisy] [--repeats 10,58,59,100,2000] [--runs 3] "
    "[--bombs NAME,...] [--size 8000x6000] [--flat-size 10800x8100] [--tiff-size 13000x10000] [--write DIR]",
    run_jpeg_scans);

}  // namespace
}  // namespace lumenfold::bench
