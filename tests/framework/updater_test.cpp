// The updater's headless half: versions, minisign signatures and every tampering,
// the release manifest, checking and downloading through a scripted network, the
// machine check of a payload, and replacing an executable.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <map>

#include "framework/updater.h"
#include "helpers/temp_env.h"

namespace fw = lumenfold::framework;
namespace fs = std::filesystem;
using lumenfold::test_helpers::read_text;
using lumenfold::test_helpers::TempDir;
using lumenfold::test_helpers::write_text;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string base64(const std::uint8_t* data, std::size_t size) {
  // The length libsodium reports includes a terminating NUL: 3 bytes need 4 characters and the
  // NUL, so 5. The buffer is cut back to the text afterwards, since a NUL left inside the string
  // would end up in the middle of the files built from it.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string base64(const Bytes& data) { return base64(data.data(), data.size()); }
std::string base64(std::string_view text) { return base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

// A minisign key pair made for the tests, and signatures in minisign's file format.
struct TestKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    // sodium_init returns 1 when the library is already set up and a negative number only on
    // failure, so several keys can be made in one process. It has to come before the key pair and
    // the random id are drawn.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  // What the build setting holds: Base64 of the public-key file.
  std::string setting() const {
    Bytes line = bytes_of("Ed");
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), pk.begin(), pk.end());
    return base64("untrusted comment: minisign public key: 0123456789ABCDEF\n" + base64(line) + "\n");
  }

  // Signs exactly the bytes given, with no hashing step of its own in front. sign() uses it twice:
  // for the file or its hash, and for the global signature.
  Bytes raw_signature(const Bytes& message) const {
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), sk.data());
    return signature;
  }

  // The defaults describe a signature download_release accepts for version 2.0.0, the version
  // signed_release offers. A test changes just the part it is about.
  struct Parts {
    std::string algorithm = "ED";
    std::optional<std::array<std::uint8_t, 8>> key_id;  // another id than the key's
    std::string trusted = "timestamp:1700000000\tfile:lumenfold\thashed\tversion:2.0.0";
  };

  // Builds the four lines of a minisign file. The second holds algorithm, key id and signature, 2
  // + 8 + 64 = 74 bytes or 100 Base64 characters. The fourth signs those 64 signature bytes
  // followed by the trusted comment's text without its "trusted comment: " prefix, which ties the
  // comment to this one signature. Algorithm and key id lie outside both signed messages, so the
  // tests can change them and leave the signatures as they are.
  std::string sign(const Bytes& file, const Parts& parts) const {
    Bytes message = file;
    // "ED" signs the 64-byte BLAKE2b hash of the file and "Ed" the file itself. The assign drops
    // the copied file and makes room for the hash, whose length is taken from the message's size.
    if (parts.algorithm == "ED") {
      message.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash(message.data(), message.size(), file.data(), file.size(), nullptr, 0);
    }
    Bytes signature = raw_signature(message);
    Bytes line = bytes_of(parts.algorithm);
    auto used_id = parts.key_id.value_or(id);
    line.insert(line.end(), used_id.begin(), used_id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    Bytes global_message = signature;
    global_message.insert(global_message.end(), parts.trusted.begin(), parts.trusted.end());
    return "untrusted comment: signature from a test key\n" + base64(line) + "\ntrusted comment: " + parts.trusted +
           "\n" + base64(raw_signature(global_message)) + "\n";
  }
  std::string sign(const Bytes& file) const { return sign(file, Parts{}); }
};

// Gives the lines without their newlines. Text behind the last newline is dropped, so "a\nb"
// yields only "a"; joined() restores a text exactly when it ends in a newline, as the signature
// files made here do.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The start of this test program: an ELF header for this machine and enough bytes
// behind it to download in several pieces (the whole program is large in
// sanitizer builds, and only the header is looked at).
Bytes own_executable() {
  Bytes head(256 * 1024);
  std::ifstream in("/proc/self/exe", std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // Reading a program shorter than the buffer sets the stream's fail state but still delivers what
  // there was. Cutting to gcount keeps zero bytes that are not in the file out of the payload.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

}  // namespace

// ---- semantic versions ----------------------------------------------------------------

TEST(SemVer, RanksVersionsByPrecedence) {
  // Each ranks below the next.
  const char* ordered[] = {"0.9.9",          "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.2",
                           "1.9.0",          "1.10.0",       "2.0.0",         "10.0.0"};
  // Compares neighbours, 13 pairs from 14 versions, in both directions, so a comparison that gave
  // the same sign for either order would fail. The pairs hold the traps of plain text order:
  // beta.2 before beta.11, 1.9.0 before 1.10.0, a number before a word in alpha.1 and alpha.beta,
  // and a pre-release before its release.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = fw::parse_semver(ordered[i]);
    auto b = fw::parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(fw::compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(fw::compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata and the tag's "v" do not count.
  EXPECT_EQ(fw::compare_semver(*fw::parse_semver("1.2.3+build.5"), *fw::parse_semver("v1.2.3")), 0);
  // Build metadata has no say in the ranking but is kept in the text, whereas the tag's "v" is
  // gone from it.
  EXPECT_EQ(fw::semver_text(*fw::parse_semver("v1.2.3-rc.1+exp.sha")), "1.2.3-rc.1+exp.sha");
}

TEST(SemVer, RefusesMalformedVersions) {
  // A single lower-case "v" is the one prefix allowed, so "vv" and "V" are refused. Leading zeros
  // are refused in the three numbers and in a numeric pre-release part such as "01". The last
  // entry is 2 to the power of 64, one more than an unsigned 64-bit number holds, and must not
  // wrap round to 0.0.0.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                           "a.b.c", "1.2.-3", " 1.2.3", "1.2.3 ", "vv1.2.3", "V1.2.3", "1.2.3-é", "18446744073709551616.0.0"}) {
    auto parsed = fw::parse_semver(text);
    EXPECT_FALSE(parsed) << '"' << text << '"';
    if (!parsed) {
      EXPECT_NE(parsed.error().find("not a valid version number"), std::string::npos);
    }
  }
}

// ---- signatures -------------------------------------------------------------------------

TEST(Minisign, ThePublicKeySettingHasTheBuildsForm) {
  TestKey key;
  EXPECT_EQ(key.setting().size(), 152u);
  auto read = fw::read_public_key_setting(key.setting());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->key_id, key.id);
  EXPECT_EQ(read->key, key.pk);

  // Four stages of damage: nothing at all, text that is not Base64, a comment with no key line
  // after it, and a key line of 10 bytes that has an unknown algorithm and ends where the key
  // would begin. All four must name the public key in their message.
  for (const std::string& bad : {std::string(""), std::string("not base64!"), base64("untrusted comment: x\n"),
                                 base64("untrusted comment: x\n" + base64(std::string_view("Xy12345678")) + "\n")}) {
    auto refused = fw::read_public_key_setting(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find("public key"), std::string::npos) << refused.error();
  }
}

TEST(Minisign, AcceptsBothAlgorithmsAndTheBase64WrappedFile) {
  TestKey key;
  auto public_key = *fw::read_public_key_setting(key.setting());
  Bytes file = bytes_of("the release's bytes");
  for (const char* algorithm : {"Ed", "ED"}) {
    TestKey::Parts parts;
    parts.algorithm = algorithm;
    std::string signature = key.sign(file, parts);
    EXPECT_TRUE(fw::verify_minisign(file, signature, public_key)) << algorithm;
    // The whole signature file may itself be wrapped in Base64 once more, so the same text is
    // verified both bare and wrapped.
    EXPECT_TRUE(fw::verify_minisign(file, base64(signature), public_key)) << algorithm << " in Base64";
  }
}

TEST(Minisign, EveryTamperingIsRefusedAsASignatureFailure) {
  TestKey key;
  TestKey other;
  auto public_key = *fw::read_public_key_setting(key.setting());
  const Bytes file = bytes_of("the release's bytes");
  const std::string good = key.sign(file);
  auto lines = lines_of(good);

  // Works on a copy of the good lines, so each case carries its own damage and none of another's.
  auto with_line = [&](std::size_t index, const std::string& text) {
    auto changed = lines;
    changed[index] = text;
    return joined(changed);
  };
  // The signature line with its decoded bytes changed by `edit`.
  auto with_signature_bytes = [&](auto edit) {
    // The buffer has the size of the encoded text, which is more than decoding needs: 100
    // characters give 74 bytes. It is cut to the decoded length before the edit, so that an edit
    // counting from the end, such as removing 3 bytes, hits the signature and not padding.
    Bytes raw(lines[1].size(), 0);
    std::size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), lines[1].data(), lines[1].size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    raw.resize(length);
    edit(raw);
    return with_line(1, base64(raw));
  };
  Bytes altered_file = file;
  altered_file[3] ^= 1;
  TestKey::Parts wrong_id;
  // The key's own id is copied first and its first byte inverted afterwards. Inverting changes
  // whatever random value is there, so the two ids differ on every run, which a second random id
  // would only make very likely.
  wrong_id.key_id = key.id;
  (*wrong_id.key_id)[0] ^= 0xFF;

  struct Case {
    const char* name;
    Bytes file;
    std::string signature;
    const char* expected;
  };
  // Each case leaves the checks before its own satisfied, so the message shows which one refused.
  // The altered comment, for instance, stands beside a file signature that still matches, and only
  // the global signature can object. Turning "ED" into "Ed" has the verifier hold a signature made
  // over the hash against the file itself, so it reports a mismatch and not an unknown algorithm.
  const Case cases[] = {
      {"altered file", altered_file, good, "does not match the downloaded file"},
      {"another key's signature under this key's id", file, [&] {
         auto forged = other.sign(file);
         auto forged_lines = lines_of(forged);
         Bytes raw(100);
         std::size_t length = 0;
         sodium_base642bin(raw.data(), raw.size(), forged_lines[1].data(), forged_lines[1].size(), nullptr, &length,
                           nullptr, sodium_base64_VARIANT_ORIGINAL);
         raw.resize(length);
         // The id sits behind the two algorithm bytes. With this key's id in place the verifier
         // gets past the id comparison, so the refusal has to come from the signature check
         // itself.
         std::copy(key.id.begin(), key.id.end(), raw.begin() + 2);
         forged_lines[1] = base64(raw);
         return joined(forged_lines);
       }(), "does not match the downloaded file"},
      {"wrong key id", file, key.sign(file, wrong_id), "another key"},
      {"altered trusted comment", file, with_line(2, "trusted comment: timestamp:1700000001\tfile:lumenfold\thashed"),
       "trusted comment"},
      {"altered global signature", file, with_line(3, lines_of(key.sign(bytes_of("x")))[3]), "trusted comment"},
      {"no trusted comment", file, with_line(2, "comment: timestamp:1700000000"), "no trusted comment"},
      {"last line missing", file, joined({lines[0], lines[1], lines[2]}), "truncated"},
      {"signature line cut short", file, with_signature_bytes([](Bytes& raw) { raw.resize(raw.size() - 3); }),
       "truncated"},
      {"signature line only an algorithm", file, with_line(1, base64(std::string_view("E"))), "truncated"},
      {"non-Base64 signature line", file, with_line(1, lines[1].substr(0, 10) + "*" + lines[1].substr(11)), "Base64"},
      {"non-Base64 global signature", file, with_line(3, "!!!!"), "Base64"},
      {"wrong algorithm", file, with_signature_bytes([](Bytes& raw) { raw[0] = 'X', raw[1] = 'y'; }),
       "unknown algorithm"},
      {"hashed signature claimed plain", file, with_signature_bytes([](Bytes& raw) { raw[1] = 'd'; }),
       "does not match the downloaded file"},
      {"empty", file, "", "not a minisign signature file"},
      {"something else in Base64", file, base64(std::string_view("hello")), "not a minisign signature file"},
      {"extra lines", file, good + "more\n", "extra lines"},
  };
  for (const Case& c : cases) {
    auto verified = fw::verify_minisign(c.file, c.signature, public_key);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_NE(verified.error().find(c.expected), std::string::npos) << c.name << ": " << verified.error();
    // Whatever the cause, the message must contain the word "signature", so a person reading it
    // can tell a failed check from a failed transfer.
    EXPECT_NE(verified.error().find("signature"), std::string::npos) << c.name << ": " << verified.error();
  }
}

// The release script signs with an implementation of its own (PyNaCl); its output
// must pass the updater's check.
TEST(Minisign, TheReleaseScriptsSignaturesVerify) {
  // Trying the import tells whether the script can run at all. Without the module the test is
  // skipped, not failed, since nothing about the updater would have been tested.
  if (std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) GTEST_SKIP() << "python3-nacl is missing";
  TempDir dir;
  const std::string script = std::string(LUMENFOLD_SOURCE_DIR) + "/scripts/sign-release";
  const auto key = (dir / "release.key").string(), program = (dir / "lumenfold").string();
  const auto setting = (dir / "setting").string(), manifest = (dir / "latest.json").string();
  Bytes payload = own_executable();
  write_text(program, std::string(payload.begin(), payload.end()));
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " keygen " + key + " > " + setting).c_str()), 0);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " sign " + key + " " + program +
                         " --version 2.0.0 --url https://example.test/lumenfold --platform " +
                         std::string(fw::platform_key()) + " --manifest " + manifest)
                            .c_str()),
            0);
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the signing key is kept private";

  // The script's output was redirected into a file and may end in newlines, while the setting is
  // the bare 152 characters. They are removed before the length is checked and the key is read.
  std::string pubkey = read_text(setting);
  while (!pubkey.empty() && pubkey.back() == '\n') pubkey.pop_back();
  EXPECT_EQ(pubkey.size(), 152u);
  auto public_key = fw::read_public_key_setting(pubkey);
  ASSERT_TRUE(public_key) << public_key.error();
  auto release = fw::read_release_manifest(read_text(manifest), fw::platform_key());
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "2.0.0");
  // The manifest must carry the signature file's text unchanged, newlines included, because the
  // updater verifies that text and does not fetch the .minisig file.
  EXPECT_EQ(release->signature, read_text(program + ".minisig"));
  auto trusted_comment = fw::verify_minisign(payload, release->signature, *public_key);
  ASSERT_TRUE(trusted_comment) << trusted_comment.error();
  // verify_minisign hands back the trusted comment it has verified, and the version is compared
  // with that text. The same comment has to pass for 2.0.0 and fail for 2.0.1, which shows that
  // the version takes part in the answer.
  EXPECT_TRUE(fw::check_signed_version(*trusted_comment, "2.0.0")) << *trusted_comment;
  EXPECT_FALSE(fw::check_signed_version(*trusted_comment, "2.0.1"));
  payload.back() ^= 1;
  EXPECT_FALSE(fw::verify_minisign(payload, release->signature, *public_key));

  // A version the updater could not read, or one that would add a field, is
  // refused before anything is signed.
  ASSERT_TRUE(fs::remove(program + ".minisig"));
  // The first has two numbers instead of three, the second a numeric pre-release part with a
  // leading zero, and the third a tab, which separates the fields of a trusted comment and would
  // add a second version. The single quotes in the command carry the tab through the shell.
  for (const char* version : {"2.0", "v2.0.0-01", "2.0.0\tversion:3.0.0"}) {
    EXPECT_NE(std::system(("/usr/bin/python3 " + script + " sign " + key + " " + program + " --version '" + version +
                           "' --url https://example.test/lumenfold --manifest " + manifest + " 2>/dev/null")
                              .c_str()),
              0)
        << version;
    EXPECT_FALSE(fs::exists(program + ".minisig")) << version;
  }
}

// ---- the release manifest -------------------------------------------------------------

namespace {

// The arguments go into the JSON as they are. A caller passes a text version with its quotes, so
// "\"1.4\"" is a malformed version while "1.4" is a number; extra has to begin with a comma, and
// platforms replaces the whole object when it is not empty.
std::string manifest_with(const std::string& version_json, const std::string& extra = "",
                          const std::string& platforms = "") {
  std::string entries = platforms.empty() ? "{\"" + std::string(fw::platform_key()) +
                                                "\": {\"url\": \"https://example.test/lumenfold\", \"signature\": \"sig\"}}"
                                          : platforms;
  return "{\"version\": " + version_json + extra + ", \"platforms\": " + entries + "}";
}

}  // namespace

TEST(ReleaseManifest, ReadsTheOfferedRelease) {
  std::string text = "{\"version\": \"v1.4.0\", \"notes\": \"Faster.\\n- One fix\", \"pub_date\": \"2025-03-01T10:00:00Z\","
                     " \"platforms\": {\"linux-aarch64\": {\"url\": \"https://a/b\", \"signature\": \"s1\"}, \"" +
                     std::string(fw::platform_key()) + "\": {\"url\": \"https://example.test/x\", \"signature\": \"s2\"}}}";
  auto release = fw::read_release_manifest(text, fw::platform_key());
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.4.0");
  EXPECT_EQ(release->notes, "Faster.\n- One fix");
  EXPECT_EQ(release->date, "2025-03-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://example.test/x");
  EXPECT_EQ(release->signature, "s2");

  // A null counts the same as a field that is absent: both the null notes and the missing date
  // come out as empty text, not as an error.
  auto bare = fw::read_release_manifest(manifest_with("\"1.4.0\"", ", \"notes\": null"), fw::platform_key());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->notes, "");
  EXPECT_EQ(bare->date, "");
}

TEST(ReleaseManifest, RefusesWhatItCannotUse) {
  const std::string here(fw::platform_key());
  // The cases follow the document from the outside in: JSON at all, an object, the version, the
  // optional fields, the platforms and then this machine's entry. An empty signature is refused
  // like a missing one, and a plain HTTP address like no address.
  const std::pair<std::string, const char*> cases[] = {
      {"not json", "is not JSON"},
      {"[1, 2]", "is not a JSON object"},
      {"{\"platforms\": {}}", "no \"version\" text"},
      {manifest_with("1.4"), "no \"version\" text"},
      {manifest_with("\"1.4\""), "not a valid version number"},
      {manifest_with("\"1.4.0\"", ", \"notes\": 5"), "\"notes\" is not text"},
      {manifest_with("\"1.4.0\"", ", \"pub_date\": {}"), "\"pub_date\" is not text"},
      {"{\"version\": \"1.4.0\"}", "no \"platforms\" object"},
      {manifest_with("\"1.4.0\"", "", "[]"), "no \"platforms\" object"},
      {manifest_with("\"1.4.0\"", "", "{\"windows-x86_64\": {\"url\": \"https://a\", \"signature\": \"s\"}}"),
       "offers no build for"},
      {manifest_with("\"1.4.0\"", "", "{\"" + here + "\": {\"url\": \"http://example.test/x\", \"signature\": \"s\"}}"),
       "is not an HTTPS address"},
      {manifest_with("\"1.4.0\"", "", "{\"" + here + "\": {\"signature\": \"s\"}}"), "is not an HTTPS address"},
      {manifest_with("\"1.4.0\"", "", "{\"" + here + "\": {\"url\": \"https://example.test/x\"}}"), "no \"signature\""},
      {manifest_with("\"1.4.0\"", "", "{\"" + here + "\": {\"url\": \"https://example.test/x\", \"signature\": \"\"}}"),
       "no \"signature\""},
  };
  for (const auto& [text, expected] : cases) {
    auto release = fw::read_release_manifest(text, here);
    ASSERT_FALSE(release) << text;
    EXPECT_NE(release.error().find(expected), std::string::npos) << text << ": " << release.error();
  }
}

// ---- checking and downloading through a scripted network ---------------------------------

namespace {

// Answers every request with one scripted response, recording the requests.
struct FakeNetwork {
  long status = 200;
  std::string body;
  // Left empty, the body's real size is announced. A test sets it to claim a length without having
  // to build a body that large.
  std::optional<std::uint64_t> announced_length;  // what the response headers claim
  bool announce_length = true;
  std::size_t chunk = 1000;
  std::optional<std::string> failure;  // the transfer fails with this text
  std::vector<fw::FetchRequest> requests;
  bool stopped = false;

  // The returned function holds a pointer to this object and reads the fields on each request. A
  // test can therefore change status, body or failure after making its settings, but the object
  // must outlive them.
  fw::Fetcher fetcher() {
    return [this](const fw::FetchRequest& request, const fw::FetchSink& sink) -> fw::Result<long> {
      // Recorded before anything can fail, so a refused or failed transfer counts too and an
      // unchanged count means that nothing was asked for.
      requests.push_back(request);
      if (failure) return fw::fail(*failure);
      // An answer outside 200 to 299 is returned as a value, not as an error, and the sink is not
      // called. Turning a 404 into a message is left to the code under test.
      if (status < 200 || status > 299) return status;
      std::optional<std::uint64_t> length;
      if (announce_length) length = announced_length.value_or(body.size());
      if (!sink.on_start(length)) return stop();
      // The last piece is shortened to what remains: a body of 2500 bytes comes as 1000, 1000 and
      // 500. An empty body still calls on_start but delivers no data.
      for (std::size_t at = 0; at < body.size(); at += chunk) {
        // Asked before each piece and apart from on_data, so a caller can end a transfer without
        // waiting for more bytes to refuse.
        if (!sink.keep_going()) return stop();
        std::size_t n = std::min(chunk, body.size() - at);
        if (!sink.on_data(reinterpret_cast<const std::uint8_t*>(body.data() + at), n)) return stop();
      }
      return status;
    };
  }
  // The error has a text of its own, which the tests do not expect to see: they look for the
  // updater's reason for stopping. The flag tells a stopped transfer from one that ran to its end.
  fw::Result<long> stop() {
    stopped = true;
    return fw::fail("the transfer was stopped");
  }
};

fw::UpdaterSettings settings_for(FakeNetwork& network, const TestKey& key) {
  return {"https://updates.example.test/latest.json", key.setting(), "Lumenfold/1.0.2 (Linux; x86_64) updater",
          network.fetcher()};
}

}  // namespace

TEST(UpdatesConfigured, OnlyWithAnAddressAKeyAndTheNetwork) {
  TestKey key;
  FakeNetwork network;
  const auto full = settings_for(network, key);
  EXPECT_TRUE(fw::updates_configured(full));
  auto without_key = full;
  without_key.public_key.clear();
  auto without_address = full;
  without_address.endpoint.clear();
  auto without_network = full;
  without_network.fetcher = nullptr;
  // Each copy lacks one of the three settings and keeps the other two, so none of them can be left
  // out of the check without a failure here.
  for (const auto& lacking : {without_key, without_address, without_network}) {
    EXPECT_FALSE(fw::updates_configured(lacking));
  }
  EXPECT_TRUE(network.requests.empty());
}

TEST(CheckForRelease, OffersOnlyANewerVersion) {
  TestKey key;
  FakeNetwork network;
  auto settings = settings_for(network, key);
  network.body = manifest_with("\"1.1.0\"", ", \"notes\": \"New things\"");
  auto newer = fw::check_for_release(settings, "1.0.2");
  ASSERT_TRUE(newer) << newer.error();
  // Two levels are looked at: the result says whether the check worked, and the optional inside it
  // whether there is something newer. Being up to date is a success with nothing in it.
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "1.1.0");
  EXPECT_EQ((*newer)->notes, "New things");
  ASSERT_EQ(network.requests.size(), 1u);
  EXPECT_EQ(network.requests[0].url, "https://updates.example.test/latest.json");
  EXPECT_EQ(network.requests[0].user_agent, "Lumenfold/1.0.2 (Linux; x86_64) updater");

  // Equal, newer and equal but for build metadata: in none of these does the running program rank
  // below the offered 1.1.0.
  for (const char* current : {"1.1.0", "1.2.0", "1.1.0+other-build"}) {
    auto none = fw::check_for_release(settings, current);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << current;
  }
  // A pre-release of the running version ranks below it.
  network.body = manifest_with("\"1.1.0-rc.1\"");
  EXPECT_FALSE(fw::check_for_release(settings, "1.1.0")->has_value());
  // "beta" sorts before "rc", so someone running the beta is offered the release candidate that a
  // user of the finished 1.1.0 is not.
  EXPECT_TRUE(fw::check_for_release(settings, "1.1.0-beta")->has_value());
}

TEST(CheckForRelease, FailuresAreErrorsNotUpdates) {
  TestKey key;
  FakeNetwork network;
  auto settings = settings_for(network, key);

  network.body = manifest_with("\"2.0\"");
  auto malformed = fw::check_for_release(settings, "1.0.2");
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().find("not a valid version number"), std::string::npos);

  // The manifest is valid again, so the error can only concern the running version, which lacks
  // its third number.
  network.body = manifest_with("\"2.0.0\"");
  auto bad_current = fw::check_for_release(settings, "1.0");
  ASSERT_FALSE(bad_current);
  EXPECT_NE(bad_current.error().find("the running version"), std::string::npos);

  network.status = 404;
  auto missing = fw::check_for_release(settings, "1.0.2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the release manifest request was answered with HTTP status 404");

  network.status = 200;
  network.failure = "Could not resolve host: updates.example.test";
  auto offline = fw::check_for_release(settings, "1.0.2");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "Could not resolve host: updates.example.test");

  settings.endpoint = "http://updates.example.test/latest.json";
  // The earlier checks have already made requests, so the count is noted first and compared
  // afterwards, not expected to be zero.
  std::size_t asked = network.requests.size();
  EXPECT_FALSE(fw::check_for_release(settings, "1.0.2"));
  EXPECT_EQ(network.requests.size(), asked) << "a plain-HTTP address is never fetched";
}

TEST(CheckForRelease, TheManifestIsCappedAtOneMebibyte) {
  TestKey key;
  FakeNetwork network;
  auto settings = settings_for(network, key);
  // JSON allows blanks after the document, so the padded manifest would parse and only its size is
  // wrong. The padding alone fills the limit, and the manifest in front takes it over.
  std::string padding(fw::kManifestLimitBytes, ' ');
  network.body = manifest_with("\"2.0.0\"") + padding;
  // With the length announced, the refusal can come from the headers before any data. Without it
  // the updater has to count the bytes as they arrive, and both ways must end in the same message.
  for (bool announced : {true, false}) {
    network.announce_length = announced;
    network.stopped = false;
    auto refused = fw::check_for_release(settings, "1.0.2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the release manifest is larger than 1 MiB");
    EXPECT_TRUE(network.stopped) << "the transfer is stopped, not read to the end";
  }
  const std::string base = manifest_with("\"2.0.0\"");
  // The blanks make up the difference, so the body is exactly the limit and shows that the bound
  // itself is allowed.
  network.body = base + std::string(fw::kManifestLimitBytes - base.size(), ' ');
  EXPECT_TRUE(fw::check_for_release(settings, "1.0.2")) << "exactly 1 MiB is still read";
}

namespace {

// The version has to agree with the one in the default trusted comment of TestKey::Parts. If one
// is changed alone, downloads meant to succeed are refused for naming another version.
fw::Release signed_release(const TestKey& key, const Bytes& payload) {
  fw::Release release;
  release.version = "2.0.0";
  release.url = "https://downloads.example.test/lumenfold";
  release.signature = key.sign(payload);
  return release;
}

struct RecordedEvents {
  std::vector<std::string> log;
  std::uint64_t progress_total = 0;
  bool wanted = true;
  // The callbacks point back at this object, so it must outlive the download, and wanted is read
  // anew each time it is asked.
  fw::DownloadEvents events() {
    fw::DownloadEvents e;
    e.started = [this](std::optional<std::uint64_t> length) {
      log.push_back("started:" + (length ? std::to_string(*length) : std::string("?")));
    };
    e.progress = [this](std::uint64_t chunk) {
      // Successive progress calls leave one entry, so the log shows the order of events whatever
      // the number of pieces. Their sizes are summed beside it, and a lost or repeated piece shows
      // in the total.
      if (log.empty() || log.back() != "progress") log.push_back("progress");
      progress_total += chunk;
    };
    e.finished = [this] { log.push_back("finished"); };
    e.wanted = [this] { return wanted; };
    return e;
  }
};

}  // namespace

TEST(DownloadRelease, StreamsReportsAndVerifies) {
  TestKey key;
  FakeNetwork network;
  auto settings = settings_for(network, key);
  Bytes payload = own_executable();
  network.body.assign(payload.begin(), payload.end());
  // A full 256 KiB payload arrives in 16 pieces of this size, so the bytes have to be put together
  // again in order.
  network.chunk = 16384;
  for (bool announced : {true, false}) {
    network.announce_length = announced;
    RecordedEvents recorded;
    auto bytes = fw::download_release(signed_release(key, payload), settings, recorded.events());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(**bytes, payload);
    const std::string started = announced ? "started:" + std::to_string(payload.size()) : "started:?";
    // Without an announced length the start is still reported, only with no number. The whole log
    // is compared, so a missing, repeated or misplaced event fails.
    EXPECT_EQ(recorded.log, (std::vector<std::string>{started, "progress", "finished"}));
    EXPECT_EQ(recorded.progress_total, payload.size());
    EXPECT_EQ(network.requests.back().url, "https://downloads.example.test/lumenfold");
    EXPECT_EQ(network.requests.back().user_agent, settings.user_agent);
  }
}

TEST(DownloadRelease, RefusesBadDownloads) {
  TestKey key;
  TestKey other;
  FakeNetwork network;
  auto settings = settings_for(network, key);
  Bytes payload = own_executable();
  network.body.assign(payload.begin(), payload.end());

  Bytes tampered = payload;
  tampered[tampered.size() / 2] ^= 0x40;
  // The release is signed for the changed bytes while the network delivers the original ones,
  // which is the same mismatch as a file altered on its way. No callbacks are given here, so the
  // download must also work without them.
  auto altered = fw::download_release(signed_release(key, tampered), settings, {});
  ASSERT_FALSE(altered);
  EXPECT_NE(altered.error().find("signature"), std::string::npos) << altered.error();

  auto foreign = fw::download_release(signed_release(other, payload), settings, {});
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("signature"), std::string::npos) << foreign.error();

  Bytes text = bytes_of("#!/bin/sh\necho not a program for this machine\n");
  network.body.assign(text.begin(), text.end());
  // The script carries a valid signature from the right key, so the signature check lets it
  // through and the refusal comes from the look at its ELF header.
  auto script = fw::download_release(signed_release(key, text), settings, {});
  ASSERT_FALSE(script);
  EXPECT_NE(script.error().find("not a program for this computer"), std::string::npos) << script.error();

  network.status = 404;
  auto missing = fw::download_release(signed_release(key, text), settings, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the update's download request was answered with HTTP status 404");

  network.status = 200;
  network.failure = "Failed to connect to downloads.example.test port 443";
  auto offline = fw::download_release(signed_release(key, text), settings, {});
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().find("Failed to connect"), std::string::npos);

  auto release = signed_release(key, text);
  release.url = "http://downloads.example.test/lumenfold";
  EXPECT_FALSE(fw::download_release(release, settings, {}));

  settings.public_key = "";
  // The network works again, so the message about the public key cannot be hidden behind a failed
  // connection.
  network.failure.reset();
  auto no_key = fw::download_release(signed_release(key, text), settings, {});
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().find("public key"), std::string::npos);
}

// An older signed build replayed under a newer version in the manifest: its
// signature names the version it was signed for, and that is not the offered one.
TEST(DownloadRelease, TheSignatureMustNameTheOfferedVersion) {
  TestKey key;
  FakeNetwork network;
  auto settings = settings_for(network, key);
  Bytes payload = own_executable();
  network.body.assign(payload.begin(), payload.end());

  struct Case {
    const char* trusted;
    const char* error;  // none: installed
  };
  // Only a whole tab-separated field that begins with "version:" counts, wherever it stands.
  // "file:version:2.0.0" begins otherwise, and "new-version:2.0.0 version:2.0.0" is one field
  // because a blank does not separate. Two version fields are refused even though one of them
  // matches, and "v2.0.0" passes because the tag's "v" is dropped.
  const Case cases[] = {
      {"timestamp:1700000000\tfile:lumenfold\thashed\tversion:2.0.0", nullptr},
      {"version:v2.0.0\ttimestamp:1700000000", nullptr},
      {"timestamp:1600000000\tfile:lumenfold\thashed\tversion:1.0.2",
       "the update's signature is for version 1.0.2, not 2.0.0"},
      {"timestamp:1700000000\tfile:lumenfold\thashed\tversion:2.0.0-rc.1",
       "the update's signature is for version 2.0.0-rc.1, not 2.0.0"},
      {"timestamp:1700000000\tfile:lumenfold\thashed",
       "the update's signature does not name its version, so it cannot prove which release it is"},
      {"timestamp:1700000000\tfile:version:2.0.0\thashed\tnew-version:2.0.0 version:2.0.0",
       "the update's signature does not name its version, so it cannot prove which release it is"},
      {"version:1.0.2\tversion:2.0.0", "the update's signature names more than one version"},
      {"timestamp:1700000000\tversion:2.0", "the update's signature does not name a valid version"},
      {"timestamp:1700000000\tversion:", "the update's signature does not name a valid version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted);
    TestKey::Parts parts;
    parts.trusted = c.trusted;
    fw::Release release = signed_release(key, payload);
    // Replaces the default signature with one over the same payload. File and key stay right in
    // all cases, which leaves the trusted comment to decide.
    release.signature = key.sign(payload, parts);
    auto bytes = fw::download_release(release, settings, {});
    if (!c.error) {
      EXPECT_TRUE(bytes) << bytes.error();
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error(), c.error);
    }
  }

  // Nor can the replayed signature's comment be edited to name the offered version.
  TestKey::Parts older;
  older.trusted = "timestamp:1600000000\tfile:lumenfold\thashed\tversion:1.0.2";
  auto lines = lines_of(key.sign(payload, older));
  // The edited comment names just the version on offer and would pass the version check. What
  // stops it is the fourth line, still signed over the older comment.
  lines[2] = "trusted comment: timestamp:1600000000\tfile:lumenfold\thashed\tversion:2.0.0";
  fw::Release edited = signed_release(key, payload);
  edited.signature = joined(lines);
  auto refused = fw::download_release(edited, settings, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update's signature does not match its trusted comment");
}

TEST(DownloadRelease, TooLargeOrCancelledDownloadsStop) {
  TestKey key;
  FakeNetwork network;
  auto settings = settings_for(network, key);
  Bytes payload = own_executable();
  network.body.assign(payload.begin(), payload.end());

  // One byte over the limit, claimed in the headers alone: the body stays small, so the refusal
  // has to rest on the announced length.
  network.announced_length = fw::kDownloadLimitBytes + 1;
  RecordedEvents large;
  auto refused = fw::download_release(signed_release(key, payload), settings, large.events());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update is larger than 256 MiB");
  EXPECT_TRUE(network.stopped);
  EXPECT_TRUE(large.log.empty()) << "nothing started";

  // Back to the real length, and the flag is cleared so that the earlier stop cannot pass for the
  // cancelled one.
  network.announced_length.reset();
  network.stopped = false;
  RecordedEvents cancelled;
  // Nobody wants the download from the beginning, so it must stop although the payload, its
  // signature and the network are all in order.
  cancelled.wanted = false;
  auto gone = fw::download_release(signed_release(key, payload), settings, cancelled.events());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the download was cancelled: the page that asked for it is gone");
  EXPECT_TRUE(network.stopped);
}

// ---- the payload's machine -------------------------------------------------------------

TEST(ExecutableCheck, TakesOnlyAnExecutableForThisMachine) {
  Bytes own = own_executable();
  EXPECT_TRUE(fw::check_executable_for_this_machine(own));

  auto edited = [&](auto edit) {
    Bytes copy = own;
    edit(copy);
    return copy;
  };
  // Copies the value in the machine's own byte order, which is also the order of this program's
  // header. memcpy is used because an offset in a byte buffer need not be aligned for a 16-bit
  // write.
  auto set16 = [](Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
  // Each entry spoils one property of a header that passes otherwise. The truncated one keeps 20
  // bytes: 16 of identification, 2 of type and 2 of machine. Everything up to there is right, so
  // only the missing rest of the 64-byte header can give it away.
  const std::pair<const char*, Bytes> refused[] = {
      {"empty", Bytes{}},
      {"truncated header", Bytes(own.begin(), own.begin() + 20)},
      {"not ELF", edited([](Bytes& b) { b[1] = 'X'; })},
      {"32-bit", edited([](Bytes& b) { b[EI_CLASS] = ELFCLASS32; })},
      {"big-endian", edited([](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; })},
      {"another processor", edited([&](Bytes& b) { set16(b, offsetof(Elf64_Ehdr, e_machine), EM_PPC64); })},
      {"relocatable object", edited([&](Bytes& b) { set16(b, offsetof(Elf64_Ehdr, e_type), ET_REL); })},
      {"shared library", edited([&](Bytes& b) {
         // A position-independent program has the type ET_DYN too, so the type alone does not mark
         // a library. The entry address is zeroed as well, and that is what tells the two apart
         // here.
         set16(b, offsetof(Elf64_Ehdr, e_type), ET_DYN);
         std::memset(b.data() + offsetof(Elf64_Ehdr, e_entry), 0, 8);
       })},
  };
  for (const auto& [name, bytes] : refused) {
    auto checked = fw::check_executable_for_this_machine(bytes);
    ASSERT_FALSE(checked) << name;
    EXPECT_NE(checked.error().find("not a program for this computer"), std::string::npos) << name;
  }
}

// ---- installing -----------------------------------------------------------------------

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  // The mask keeps the set-id and sticky bits beside the permissions. With 0777 a set-user-id bit
  // that was carried over would go unnoticed.
  return info.st_mode & 07777;
}

}  // namespace

TEST(ReplaceExecutable, ReplacesTheFileKeepingItsMode) {
  TempDir dir;
  const fs::path program = dir / "lumenfold";
  write_text(program, "old program");
  // An unusual mode, so that finding it afterwards means it was copied and is not merely what new
  // files get. chmod sets it exactly, whatever the umask.
  ASSERT_EQ(chmod(program.c_str(), 0751), 0);
  fs::create_symlink(program, dir / "link");
  struct stat before {};
  stat(program.c_str(), &before);

  ASSERT_TRUE(fw::replace_executable(program.string(), bytes_of("new program")));
  EXPECT_EQ(read_text(program), "new program");
  EXPECT_EQ(mode_of(program), 0751u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link", "lumenfold"})) << "no temporary file is left";
  struct stat after {};
  stat(program.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file was renamed over the old one";
  // The link holds a path and not a file, so it leads to whatever now has that name.
  EXPECT_EQ(read_text(dir / "link"), "new program");

  // Set-id bits are not handed on to a downloaded program.
  ASSERT_EQ(chmod(program.c_str(), 04755), 0);
  // The set-user-id bit of 04755 must go while the permissions stay: 0755.
  ASSERT_TRUE(fw::replace_executable(program.string(), bytes_of("newer program")));
  EXPECT_EQ(mode_of(program), 0755u);
}

// The new program is in place before its folder is synced: a failed sync is an
// installation that took place, told with its caveat, never "writing failed".
TEST(ReplaceExecutable, AFailedFolderSyncIsAnInstallationWithACaveat) {
  TempDir dir;
  const fs::path program = dir / "lumenfold";
  write_text(program, "old program");
  fw::WriteOptions failing;
  // Stands in for the folder's sync and returns an error number, as if the disk had failed. The
  // caveat below contains the system's text for EIO.
  failing.sync_folder = [](int) { return EIO; };
  auto replaced = fw::replace_executable(program.string(), bytes_of("new program"), failing);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->caveat, "the update was installed, but the folder " + dir.path().string() +
                                  " couldn't be synced (Input/output error): a power cut soon after may bring back "
                                  "the version before");
  EXPECT_EQ(read_text(program), "new program");

  // The same replacement with the default options has an empty caveat, so the text above came from
  // the failed sync.
  auto synced = fw::replace_executable(program.string(), bytes_of("newer program"));
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->caveat, "");
}

TEST(ReplaceExecutable, RefusesWhatItCannotReplace) {
  TempDir dir;
  auto missing = fw::replace_executable((dir / "absent").string(), bytes_of("x"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing"), std::string::npos);
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(fw::replace_executable((dir / "folder").string(), bytes_of("x")));
  EXPECT_FALSE(fw::replace_executable("", bytes_of("x")));
}

// A folder the program may not write to (installed by a package manager): refused,
// the old file untouched. Checked as an unprivileged user, also when the tests run
// as root.
TEST(ReplaceExecutable, RefusesAFolderItMayNotWriteTo) {
  TempDir dir;
  const fs::path folder = dir / "bin";
  fs::create_directory(folder);
  const fs::path program = folder / "lumenfold";
  write_text(program, "packaged program");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // Renaming a file into place needs write permission on its folder, not on the file, so the
  // folder loses it while the program stays writable for its owner.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  // The folder above has to be open to other users, or the unprivileged child could not reach the
  // program and would fail for a different reason.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The user is changed in a child because a process that has given up root this way cannot take
  // it back, and the parent still needs its rights to check and tidy up. The message returns
  // through the pipe.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // The group goes first, since setting it needs the rights that setuid gives up. Exit status 3
    // reports that the change failed, which the parent tells apart from a refused replacement.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    auto replaced = fw::replace_executable(program.string(), bytes_of("new program"));
    std::string message = replaced ? "installed" : replaced.error();
    (void)!write(pipe_fds[1], message.data(), message.size());
    // Leaves without running destructors or exit handlers. A normal return would let the child's
    // copy of TempDir clean up the folder the parent is still using and would carry on with the
    // other tests a second time.
    _exit(0);
  }
  // The parent has to close its own writing end, because read reports the end of the data only
  // once no process holds one open.
  close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waits after the pipe has been read to its end, so a child with more to say than the pipe holds
  // could not block against a parent that is waiting for it.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
  // Write permission is given back before the expectations, so the folder can be emptied and
  // removed whether or not they hold.
  chmod(folder.c_str(), 0755);
  EXPECT_NE(message.find("cannot be written to"), std::string::npos) << message;
  EXPECT_EQ(read_text(program), "packaged program");
  // Nothing but the program may remain, so the refused attempt has left no temporary file beside
  // it.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"lumenfold"});
}
