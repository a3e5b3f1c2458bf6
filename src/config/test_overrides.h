// What a run started by the test program changes: WebDriver automation, where the
// network requests go and which certificate they trust, the canned dialog answers
// and an AVIF encoder that fails. The shipped program runs with none of it (an
// empty record); only lumenfold-test fills it (testing/switches.h).
#pragma once

#include <string>

namespace lumenfold {

// Each text is empty when not overridden.
struct TestOverrides {
  bool automation = false;       // WebDriver may drive the windows; the test commands answer
  std::string contact_endpoint;  // "https://host:port" of "/api/contact"
  std::string code_host;         // "https://host:port" serving CHANGELOG.md
  std::string update_endpoint;   // the release manifest's full address
  std::string update_pubkey;     // Base64 minisign public key
  std::string ca_file;           // PEM certificates trusted instead of the system's
  std::string dialog_answers;    // JSON file answering the file and message dialogs
  bool console_messages = false;  // the pages' console messages to standard output
  // How every AVIF encode's process ends, right before aom encodes: as it should,
  // or by an abort, a crash (SIGSEGV) or a kill (SIGKILL).
  enum class AvifEncoderEnd { Encodes, Aborts, Crashes, IsKilled };
  AvifEncoderEnd avif_encoder = AvifEncoderEnd::Encodes;
};

}  // namespace lumenfold
