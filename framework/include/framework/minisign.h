// Minisign signatures (Ed25519, libsodium): the public key of a build and the check
// of a signed file. Every refusal names the signature or the public key, so a
// page can tell a file that failed verification from one that failed to arrive.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace lumenfold::framework {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The build's setting: Base64 of a minisign public-key file (an untrusted-comment
// line, then the key line "Ed" + key id + key in Base64).
Result<MinisignPublicKey> read_public_key_setting(std::string_view base64_of_file);

// Checks `signature` (the text of a minisign signature file, or that text in
// Base64) for `file`: the key id is the key's, the signature holds over the file
// (algorithm "Ed") or over its BLAKE2b-512 hash ("ED"), and the global signature
// holds over the signature and the trusted comment. Answers the trusted comment
// (without its "trusted comment: " prefix), which only now can be relied on.
Result<std::string> verify_minisign(std::span<const std::uint8_t> file, std::string_view signature,
                                    const MinisignPublicKey& key);

}  // namespace lumenfold::framework
