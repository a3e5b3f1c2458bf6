// support-payload: builds a support message body with an image attached at the
// size limit, as send_support does before posting it.
#include <cstdio>

#include "runner.h"
#include "config/config.h"
#include "support/support.h"

namespace lumenfold::bench {
namespace {

// Times build_contact_payload alone: the image, the stored context and the request are prepared
// once, and each run builds a body from the same inputs. The lookup ignores the id it is given and
// hands out shared ownership of one buffer. A failed build ends the command with status 1;
// otherwise the size printed is that of the last body.
int run_support_payload(const std::vector<std::string>& args) {
  Options options = parse_options(args);
  int runs = std::stoi(options.get("runs", "20"));
  size_t size = std::stoul(options.get("bytes", std::to_string(kMaxImageBytes)));

  auto image = std::make_shared<std::vector<uint8_t>>(size);
  // The product is taken before the shift: i = 1 gives 2654435761 >> 13 = 324027, whose low byte
  // is 187.
  for (size_t i = 0; i < size; ++i) (*image)[i] = uint8_t(i * 2654435761u >> 13);
  std::shared_ptr<const std::vector<uint8_t>> bytes = image;
  DocumentLookup lookup = [&](uint64_t) { return std::optional<SupportDocument>{{"PNG", 1, 1, bytes}}; };
  SupportState state;
  store_context(state, {"diagnostics", 1});
  AppInfo app{kVersion, system_text(), "00000000-0000-4000-8000-000000000000"};
  Request request{"Name", "name@example.org", "Message", {}, true, true};

  // Reset after the image is filled, so that the peak printed below belongs to the builds.
  reset_peak_rss();
  std::vector<double> samples;
  size_t body_size = 0;
  for (int i = 0; i < runs; ++i) {
    double start = now_ms();
    auto body = build_contact_payload(app, state, lookup, request, "support@example.org");
    samples.push_back(now_ms() - start);
    if (!body.ok()) {
      std::fprintf(stderr, "%s\n", body.error().c_str());
      return 1;
    }
    body_size = body.value().size();
  }
  std::printf("image bytes %zu, body bytes %zu, median %.2f ms over %d runs, peak RSS %ld KiB\n", size,
              body_size, median(samples), runs, peak_rss_kb());
  return 0;
}

const bool registered = register_command(
    "support-payload", "support-payload [--runs N] [--bytes N]: time building a support message body",
    run_support_payload);

}  // namespace
}  // namespace lumenfold::bench
