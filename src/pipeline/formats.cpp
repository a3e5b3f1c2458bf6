// Image loading: recognising the format from the leading bytes, handing the file to
// its decoder (or to libheif), and the DPI from its header.
#include "pipeline/formats.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/files.h"
#include "common/utf8.h"
#include "pipeline/decode/decode.h"
#include "pipeline/dpi.h"
#include "pipeline/os_decode.h"

namespace lumenfold {
namespace {

using decode::Decoded;

// ---------------------------------------------------------------------------
// Recognition

enum class Kind { Png, Jpeg, Gif, WebP, Bmp, Tiff, Pnm, Dds, Ico, Hdr, OpenExr, Farbfeld, Qoi, Pcx, Avif, Unknown };

// Prefixes are matched at offset 0 and carry their own length, so signatures with embedded zero
// bytes, such as TIFF's and ICO's, are compared in full. Formats that need bytes further in are
// tested in recognise instead.
struct Signature {
  std::string_view prefix;
  Kind kind;
};

using namespace std::string_view_literals;

// Leading bytes of every format the loader knows, decodable or not.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, Kind::Png},
    {"\xff\xd8\xff"sv, Kind::Jpeg},
    {"GIF87a"sv, Kind::Gif},
    {"GIF89a"sv, Kind::Gif},
    {"BM"sv, Kind::Bmp},
    {"II*\0"sv, Kind::Tiff},
    {"MM\0*"sv, Kind::Tiff},
    {"II+\0"sv, Kind::Tiff},  // BigTIFF
    {"MM\0+"sv, Kind::Tiff},
    {"P1"sv, Kind::Pnm},
    {"P2"sv, Kind::Pnm},
    {"P3"sv, Kind::Pnm},
    {"P4"sv, Kind::Pnm},
    {"P5"sv, Kind::Pnm},
    {"P6"sv, Kind::Pnm},
    {"P7"sv, Kind::Pnm},
    {"DDS "sv, Kind::Dds},
    {"\0\0\1\0"sv, Kind::Ico},
    {"#?RADIANCE"sv, Kind::Hdr},
    {"\x76\x2f\x31\x01"sv, Kind::OpenExr},
    {"farbfeld"sv, Kind::Farbfeld},
    {"qoif"sv, Kind::Qoi},
};

// The size test comes first, so memcmp never reads past the end of a short or empty input.
bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Goes by content alone, never by file name. The table is tried first, then the formats whose
// marks don't fit a plain prefix; empty input ends as Unknown.
Kind recognise(std::span<const uint8_t> bytes) {
  for (const Signature& s : kSignatures)
    if (starts_with(bytes, s.prefix)) return s.kind;
  // RIFF also wraps other content such as WAV audio, so the form type at offset 8 decides; bytes 4
  // to 7 hold the chunk size and are skipped.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return Kind::WebP;
  if (bytes.size() >= 12 && std::memcmp(bytes.data() + 4, "ftypavif", 8) == 0) return Kind::Avif;
  // PCX: manufacturer 10, a known version, RLE or no encoding.
  if (bytes.size() >= 3 && bytes[0] == 0x0A && (bytes[1] == 0 || (bytes[1] >= 2 && bytes[1] <= 5)) && bytes[2] <= 1)
    return Kind::Pcx;
  return Kind::Unknown;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Png: return "PNG";
    case Kind::Jpeg: return "JPEG";
    case Kind::Gif: return "GIF";
    case Kind::WebP: return "WEBP";
    case Kind::Bmp: return "BMP";
    case Kind::Tiff: return "TIFF";
    case Kind::Pnm: return "PNM";
    case Kind::Dds: return "DDS";
    case Kind::Ico: return "ICO";
    case Kind::Hdr: return "HDR";
    case Kind::OpenExr: return "OPENEXR";
    case Kind::Farbfeld: return "FARBFELD";
    case Kind::Qoi: return "QOI";
    case Kind::Pcx: return "PCX";
    case Kind::Avif: return "AVIF";
    case Kind::Unknown: break;
  }
  return "";
}

enum class IsoKind { None, Heic, Avif };

// Looks at the brands of a leading ISO base-media "ftyp" box.
IsoKind sniff_ftyp(std::span<const uint8_t> bytes) {
  // Sixteen bytes cover the box size, "ftyp", the major brand and the minor version, so the major
  // brand can be read below without another check.
  if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return IsoKind::None;
  // The size is big-endian; widening each byte before its shift keeps a high first byte out of a
  // sign bit.
  uint64_t box_size = uint64_t(bytes[0]) << 24 | uint64_t(bytes[1]) << 16 | uint64_t(bytes[2]) << 8 | bytes[3];
  // A size below 16, including the special values 0 and 1, leaves only the major brand to look at.
  // Otherwise the list stops at the box, the file or 256 bytes, whichever is first: a 28-byte box
  // in a longer file gives compatible brands at 16, 20 and 24.
  uint64_t end = box_size < 16 ? 16 : std::min<uint64_t>({bytes.size(), box_size, 256});

  // The views point into `bytes` and are used only within this call.
  std::vector<std::string_view> brands;
  auto brand_at = [&](uint64_t offset) { return std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, 4); };
  brands.push_back(brand_at(8));
  // Starts at 16 because bytes 12 to 15 are the minor version, not a brand; a cut-off last brand
  // is dropped.
  for (uint64_t offset = 16; offset + 4 <= end; offset += 4) brands.push_back(brand_at(offset));

  auto any_of = [&](std::initializer_list<std::string_view> wanted) {
    return std::any_of(brands.begin(), brands.end(),
                       [&](std::string_view b) { return std::find(wanted.begin(), wanted.end(), b) != wanted.end(); });
  };
  // AVIF is asked first because its files commonly list the general "mif1" brand too, which would
  // otherwise make them HEIC.
  if (any_of({"avif", "avis"})) return IsoKind::Avif;
  if (any_of({"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})) return IsoKind::Heic;
  return IsoKind::None;
}

// ---------------------------------------------------------------------------
// Decoding

Decoded decode_known(Kind kind, std::span<const uint8_t> bytes, const DecodeRoom& room) {
  decode::DecodeBudget budget(room);
  switch (kind) {
    case Kind::Png: return decode::decode_png(bytes, budget);
    case Kind::Jpeg: return decode::decode_jpeg(bytes, budget);
    case Kind::Gif: return decode::decode_gif(bytes, budget);
    case Kind::WebP: return decode::decode_webp(bytes, budget);
    case Kind::Bmp: return decode::decode_bmp(bytes, budget);
    case Kind::Tiff: return decode::decode_tiff(bytes, budget);
    // Reached by formats that are recognised but have no decoder here, so the user reads which
    // format it was, such as "the DDS format is not supported", rather than that the file is no
    // image.
    default: return fail(std::string("the ") + kind_name(kind) + " format is not supported");
  }
}

// What the job leaves the decode once it holds the file's bytes and has set aside
// what its later steps need; none when that is nothing at all.
std::optional<DecodeRoom> decode_room(const std::optional<LoadBound>& bound, uint64_t file_bytes) {
  if (!bound) return DecodeRoom{};
  const uint64_t taken = file_bytes + bound->set_aside;
  const uint64_t limit = job_bound(bound->kind, bound->limits);
  // Refusing equality as well means a granted room is at least one byte, and the subtraction below
  // can't wrap. With a limit of 300 MiB, a 20 MiB file and 80 MiB set aside, the decode gets 200
  // MiB.
  if (taken >= limit) return std::nullopt;
  return DecodeRoom{limit - taken, job_decode_detail(bound->kind, bound->limits)};
}

// The largest file a job reads: one that leaves the decode some room beside what
// the job sets aside, and no larger than any image within the decode limit.
uint64_t readable_file_bytes(const std::optional<LoadBound>& bound) {
  if (!bound) return kMaxImageFileBytes;
  const uint64_t limit = job_bound(bound->kind, bound->limits);
  // Unsigned arithmetic would wrap to a huge room if the job sets aside more than its limit, hence
  // the comparison first.
  const uint64_t room = limit > bound->set_aside ? limit - bound->set_aside : 0;
  // One byte less than the room matches decode_room, which refuses a file that fills it. With a
  // limit of 100 and 40 set aside, up to 59 bytes are read, leaving the decode 1.
  return std::min(kMaxImageFileBytes, room > 0 ? room - 1 : 0);
}

// The answer to a file too large for its job, from its first bytes alone, as the
// whole file would have been answered: not an image, or more than the job's bound.
// None for a file larger than any image, which the reader's refusal answers.
std::optional<std::string> refusal_unread(const std::filesystem::path& path, const LoadBound& bound) {
  auto head = read_file_head(path, 4096);
  if (head.ok() && head->size > kMaxImageFileBytes) return std::nullopt;
  // A head that can't be read falls through to the memory refusal below, since nothing shows that
  // the file isn't an image.
  if (head.ok() && sniff_ftyp(head->bytes) == IsoKind::None && recognise(head->bytes) == Kind::Unknown)
    return std::string("Not a supported image format.");
  return "Couldn't decode image: " + job_decode_detail(bound.kind, bound.limits);
}

std::optional<Dpi> detect_dpi(Kind kind, std::span<const uint8_t> bytes) {
  switch (kind) {
    case Kind::Png: return png_dpi(bytes);
    case Kind::Jpeg: return jpeg_dpi(bytes);
    // A TIFF file goes to the Exif reader whole, because Exif data is itself laid out as a TIFF
    // structure.
    case Kind::Tiff: return exif_dpi(bytes);
    case Kind::Bmp: return bmp_dpi(bytes);
    default: return std::nullopt;
  }
}

bool is_displayable(Kind kind) {
  return kind == Kind::Png || kind == Kind::Jpeg || kind == Kind::Gif || kind == Kind::WebP || kind == Kind::Bmp;
}

// Missing codec support is reported before any decoding, with the packages to install. The result
// keeps the defaults for `dpi` and `displayable`: no DPI, and not shown from its own bytes.
Result<DecodedImage> load_heif(std::vector<uint8_t> bytes, IsoKind iso, const HeifRoad& heif, const DecodeRoom& room) {
  HeifCapabilities caps = heif.capabilities();
  if (iso == IsoKind::Heic && !caps.heic)
    return fail("Opening HEIC needs libheif with its HEVC plugin (for example: libheif1 and libheif-plugin-libde265).");
  if (iso == IsoKind::Avif && !caps.avif)
    return fail("Opening AVIF needs libheif with an AV1 plugin (for example: libheif1 and libheif-plugin-dav1d).");
  // The decode reads `bytes`, so they are moved into the image only after it.
  auto decoded = heif.decode(bytes, room);
  if (!decoded.ok()) return fail(decoded.error());

  DecodedImage image;
  image.original_bytes = std::move(bytes);
  image.pixels = std::move(decoded->pixels);
  image.width = decoded->width;
  image.height = decoded->height;
  image.format = iso == IsoKind::Heic ? "HEIC" : "AVIF";
  // Visits each pixel's alpha byte and stops at the first below 255; an opaque picture is scanned
  // to its end and counts as having no alpha.
  for (size_t i = 3; i < image.pixels.size(); i += 4)
    if (image.pixels[i] < 255) {
      image.has_alpha = true;
      break;
    }
  return image;
}

}  // namespace

Result<std::vector<uint8_t>> read_image_file(const std::filesystem::path& path, std::optional<LoadBound> bound) {
  const uint64_t readable = readable_file_bytes(bound);
  // The path may come from outside: a file of /proc that states 0 bytes but streams
  // would otherwise hold the reader.
  auto bytes = read_file_bytes(path, readable, ReadExtent::StatedSize);
  // A limit below kMaxImageFileBytes can only come from a bound, so dereferencing `bound` is valid
  // here. When refusal_unread has no answer, the general message below is used.
  if (!bytes.ok() && bytes.error() == kFileTooLarge && readable < kMaxImageFileBytes)
    if (auto refusal = refusal_unread(path, *bound)) return fail(*refusal);
  if (!bytes.ok()) {
    const std::string reason =
        bytes.error() == kFileTooLarge
            ? "the file is larger than " + std::to_string(kMaxImageFileBytes >> 20) + " MiB, more than any image "
              "within the decoding limit takes"
            : os_error_text(bytes.error());
    // A Linux path may hold bytes that aren't valid UTF-8, so it is converted before it joins the
    // message.
    return fail("Couldn't read " + utf8_lossy(path.native()) + ": " + reason);
  }
  return std::move(bytes.value());
}

Result<DecodedImage> load_image_file(const std::filesystem::path& path, std::optional<LoadBound> bound) {
  // Both halves must get the same bound: the read limit is what guarantees that decode_room still
  // finds room beside the file.
  auto bytes = read_image_file(path, bound);
  if (!bytes.ok()) return fail(bytes.error());
  return load_image_bytes(std::move(bytes.value()), bound);
}

Result<DecodedImage> load_image_bytes(std::vector<uint8_t> bytes, std::optional<LoadBound> bound) {
  return load_image_bytes(std::move(bytes), system_heif_road(), bound);
}

Result<DecodedImage> load_image_bytes(std::vector<uint8_t> bytes, const HeifRoad& heif, std::optional<LoadBound> bound) {
  // Taken while `bytes` still holds the file, as its size counts against the job's bound.
  const std::optional<DecodeRoom> room = decode_room(bound, bytes.size());
  IsoKind iso = sniff_ftyp(bytes);
  // The ftyp check has to win over the table: a 256-byte ftyp box begins with 00 00 01 00, which
  // is also the ICO signature.
  Kind kind = iso == IsoKind::None ? recognise(bytes) : Kind::Unknown;
  // Tested before the room, so a file that is no image is called that even when memory is short,
  // the same order as in refusal_unread.
  if (iso == IsoKind::None && kind == Kind::Unknown) return fail("Not a supported image format.");
  // Only a bound can leave no room, so `bound` is set here.
  if (!room) return fail("Couldn't decode image: " + job_decode_detail(bound->kind, bound->limits));
  if (iso != IsoKind::None) return load_heif(std::move(bytes), iso, heif, *room);

  Decoded decoded = decode_known(kind, bytes, *room);
  if (!decoded.ok()) return fail("Couldn't decode image: " + decoded.error());

  DecodedImage image;
  // The DPI is read from the header before the next line moves the bytes away; formats without a
  // DPI reader pass on an empty value.
  image.dpi = usable_dpi(detect_dpi(kind, bytes));
  image.original_bytes = std::move(bytes);
  image.pixels = std::move(decoded->rgba);
  image.format = kind_name(kind);
  image.width = decoded->width;
  image.height = decoded->height;
  image.has_alpha = decoded->has_alpha;
  image.displayable = is_displayable(kind);
  return image;
}

}  // namespace lumenfold
