// Minisign public keys and signature checks on libsodium.
#include "framework/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace lumenfold::framework {

namespace {

// Reads minisign keys and signature files and checks an update against them with Ed25519.
// verify_minisign is the way in: it starts libsodium, parses the signature, compares key ids,
// checks the file's signature and then the global signature over the trusted comment, which it
// returns only after both checks pass. read_public_key_setting makes the key it needs. Both
// parsers cut the decoded bytes into 2 for the algorithm, 8 for the key id and the rest for the
// key or signature.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSignatureLength = crypto_sign_BYTES;  // 64
constexpr std::size_t kKeyIdLength = 8;

// sodium_init returns 1 when it has already run, so 0 and 1 both count as ready. The result is
// kept; a failure is not tried again.
bool sodium_ready() {
  static int status = -1;
  static std::once_flag once;
  std::call_once(once, [] { status = sodium_init(); });
  return status >= 0;
}

// Strict Base64 (standard alphabet, padded, no other characters).
std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  // Room for 3 bytes per 4 characters plus one spare group: 100 characters give 78 bytes, and the
  // 74 of a signature line fit.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a foreign character and still reports success.
  // Comparing end with the end of the text is what refuses such a tail, a line break included.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The views point into text, which must outlive them. A \r before the break is cut and blank lines
// at the end are dropped, but one in the middle stays and counts: "a\r\n\nb\n\n" gives "a", "" and
// "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Minisign shows a key id as the hexadecimal of its little-endian number.
std::string key_id_text(const std::uint8_t* id) {
  std::string text;
  for (std::size_t i = kKeyIdLength; i-- > 0;) text += fmt::format("{:02X}", id[i]);
  return text;
}

struct SignatureFile {
  std::string algorithm;
  std::array<std::uint8_t, kKeyIdLength> key_id{};
  std::array<std::uint8_t, kSignatureLength> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureLength> global_signature{};
};

Result<SignatureFile> read_signature_file(std::string_view text) {
  // Release tools often wrap the whole file in Base64.
  std::string unwrapped;
  if (!text.starts_with(kUntrusted)) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
      trimmed.remove_suffix(1);
    }
    auto bytes = base64_bytes(trimmed);
    if (!bytes) return fail("the update's signature is not a minisign signature file or not valid Base64");
    unwrapped.assign(bytes->begin(), bytes->end());
    // text now points into unwrapped, and so do the lines cut from it; the result copies what it
    // needs before unwrapped goes away.
    text = unwrapped;
    if (!text.starts_with(kUntrusted)) return fail("the update's signature is not a minisign signature file");
  }
  auto lines = lines_of(text);
  if (lines.size() < 4) return fail("the update's signature is truncated");
  if (lines.size() > 4) return fail("the update's signature has extra lines");
  if (!lines[2].starts_with(kTrusted)) return fail("the update's signature has no trusted comment");

  auto signature = base64_bytes(lines[1]);
  auto global = base64_bytes(lines[3]);
  if (!signature || !global) return fail("the update's signature is not valid Base64");
  if (signature->size() < 2) return fail("the update's signature is truncated");
  SignatureFile out;
  out.algorithm.assign(signature->begin(), signature->begin() + 2);
  if (out.algorithm != "Ed" && out.algorithm != "ED") {
    return fail(fmt::format("the update's signature uses an unknown algorithm"));
  }
  // 2 + 8 + 64 = 74 bytes. The copies below take fixed lengths, so this has to come first.
  if (signature->size() != 2 + kKeyIdLength + kSignatureLength || global->size() != kSignatureLength) {
    return fail("the update's signature is truncated");
  }
  std::copy_n(signature->begin() + 2, kKeyIdLength, out.key_id.begin());
  std::copy_n(signature->begin() + 2 + kKeyIdLength, kSignatureLength, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

}  // namespace

Result<MinisignPublicKey> read_public_key_setting(std::string_view base64_of_file) {
  auto refuse = [](std::string_view why) {
    return fail(fmt::format("the update public key of this build is not valid: {}", why));
  };
  auto file = base64_bytes(base64_of_file);
  if (!file) return refuse("not Base64");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return refuse("not a minisign public-key file");
  auto key_line = base64_bytes(lines[1]);
  if (!key_line || key_line->size() != 2 + kKeyIdLength + crypto_sign_PUBLICKEYBYTES) {
    return refuse("the key line is not a minisign key");
  }
  // A key says "Ed" even when the signatures made with it say "ED".
  if ((*key_line)[0] != 'E' || (*key_line)[1] != 'd') return refuse("not an Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, kKeyIdLength, key.key_id.begin());
  std::copy_n(key_line->begin() + 2 + kKeyIdLength, key.key.size(), key.key.begin());
  return key;
}

Result<std::string> verify_minisign(std::span<const std::uint8_t> file, std::string_view signature_text,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("the update's signature cannot be checked: libsodium did not start");
  auto signature = read_signature_file(signature_text);
  if (!signature) return fail(signature.error());
  const SignatureFile& sig = *signature;
  // Gives a clearer message for the wrong key; the id proves nothing by itself, the signature
  // check below does.
  if (sig.key_id != key.key_id) {
    return fail(fmt::format("the update's signature was made with another key (key id {}, expected {})",
                            key_id_text(sig.key_id.data()), key_id_text(key.key_id.data())));
  }

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};  // BLAKE2b-512
  const std::uint8_t* message = file.data();
  std::size_t message_length = file.size();
  // "ED" signs the 64-byte hash of the file, "Ed" the file itself. hash is declared outside this
  // block because message points into it below.
  if (sig.algorithm == "ED") {
    crypto_generichash(hash.data(), hash.size(), file.data(), file.size(), nullptr, 0);
    message = hash.data();
    message_length = hash.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_length, key.key.data()) != 0) {
    return fail("the update's signature does not match the downloaded file");
  }

  // The signed message is the 64 signature bytes followed by the comment without its prefix, so a
  // comment moved here from another signature fails.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return fail("the update's signature does not match its trusted comment");
  }
  return sig.trusted_comment;
}

}  // namespace lumenfold::framework
