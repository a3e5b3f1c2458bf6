/*
 * Checks the UI's asset set: each file decodes, lookups take exact paths only, and the page policy
 * lists the script hashes. `script_hash` works each hash out again from the decoded bytes, so the
 * set's own list is compared with its contents. The remaining tests cover MIME types and damaged
 * Brotli streams.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/assets.h"
#include "ui_assets.h"

namespace fw = lumenfold::framework;

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'";

// Gives a policy source such as 'sha256-…', the single quotes being part of the text.
std::string script_hash(const std::vector<std::uint8_t>& bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, bytes.data(), bytes.size());
  guint8 digest[32];
  // Goes in as the room in `digest` and comes back as the number of bytes written.
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(b64) + "'";
  // GLib hands the encoded string to the caller, and `out` already has its own copy.
  g_free(b64);
  return out;
}

}  // namespace

TEST(Assets, EveryFileDecodesAndEveryScriptIsHashed) {
  const auto& set = lumenfold::ui_assets();
  std::vector<std::string> expected_hashes;
  int pages = 0;
  for (const auto& path : fw::asset_paths(set)) {
    auto bytes = fw::asset_bytes(set, path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_FALSE(bytes->empty()) << path;
    // The length test comes first because on a shorter path the unsigned subtraction would wrap
    // and `substr` would throw.
    if (path.size() > 3 && path.substr(path.size() - 3) == ".js") expected_hashes.push_back(script_hash(*bytes));
    if (fw::is_page_path(path)) ++pages;
  }
  EXPECT_EQ(pages, 10);
  // The scripts were met in path order. Only this side is sorted, so the set's list must already
  // be in order, with one entry per script even if two are identical.
  std::sort(expected_hashes.begin(), expected_hashes.end());
  std::vector<std::string> hashes(set.script_hashes.begin(), set.script_hashes.end());
  EXPECT_EQ(hashes, expected_hashes);
  // 8 characters for the quote and "sha256-", 44 for 32 bytes in base64, 1 for the closing quote.
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(fw::asset_bytes(set, "/theme-early.js"));
}

TEST(Assets, LookupIsExact) {
  const auto& set = lumenfold::ui_assets();
  EXPECT_TRUE(fw::asset_bytes(set, "/index.html"));
  // Paths are not normalised or case-folded, and "/" does not stand for the index page.
  for (const char* path : {"index.html", "/index.html/", "/INDEX.html", "/", "/../index.html", "/missing.js"}) {
    EXPECT_FALSE(fw::asset_bytes(set, path)) << path;
  }
}

TEST(Assets, PagePolicyAddsTheHashesToScriptSrcOnly) {
  EXPECT_EQ(kPolicy.size(), 159u);
  const auto& set = lumenfold::ui_assets();
  auto hashes = fw::page_script_hashes(set, "/settings.html");
  EXPECT_EQ(hashes.size(), set.script_hashes.size());  // the page's own list is empty
  std::string policy = fw::page_policy(kPolicy, hashes);
  std::string script_src = "script-src 'self' 'unsafe-eval'";
  for (const auto& hash : hashes) script_src += " " + hash;
  EXPECT_EQ(policy, "default-src 'self'; " + script_src +
                        "; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' blob: data:; "
                        "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(fw::page_policy(kPolicy, {}), kPolicy);
}

TEST(Assets, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // A name without an extension falls back to plain bytes, and the extension's case doesn't
  // matter.
  const Case cases[] = {{"/index.html", "text/html"},        {"/assets/main-12345678.js", "text/javascript"},
                        {"/assets/theme-1.css", "text/css"}, {"/icon.png", "image/png"},
                        {"/backgrounds/x-1920.webp", "image/webp"}, {"/assets/logo-1.svg", "image/svg+xml"},
                        {"/README", "application/octet-stream"}, {"/A.PNG", "image/png"}};
  for (const auto& c : cases) EXPECT_EQ(fw::mime_type_for(c.path), c.type) << c.path;
}

TEST(Assets, CorruptStreamsDecodeToNothing) {
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(fw::brotli_decode(garbage, sizeof garbage));
  // A valid stream cut short.
  const auto& file = lumenfold::ui_assets().files[0];
  EXPECT_FALSE(fw::brotli_decode(file.data, file.size / 2));
}
