// The support details, the window's context handling and the text helpers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/support.h"

namespace lumenfold {
namespace {

const AppInfo kApp{"1.0.2", "Linux (x86_64)", "0b6f1b5e-3c1d-4a39-9d2e-5f0a7a3c2b11"};

// The tests look at the length alone, so one repeated byte will do. The buffer is shared and
// const, so copying a document that holds it does not copy the bytes.
std::shared_ptr<const std::vector<uint8_t>> bytes_of_size(size_t size) {
  return std::make_shared<const std::vector<uint8_t>>(size, uint8_t(0x5A));
}

// The open document as the shell would answer it: only when the id matches.
DocumentLookup open_document(uint64_t id, SupportDocument document) {
  // The lambda keeps its own copy of the document, so the lookup stays usable after the caller's
  // argument is gone.
  return [id, document](uint64_t wanted) -> std::optional<SupportDocument> {
    if (wanted != id) return std::nullopt;
    return document;
  };
}

// No context has been stored, so there is no document number to look up; `looked` would turn true
// if the lookup were called all the same.
TEST(SupportDetails, StartStateOffersNoImageAndNeverLooksAtTheDocument) {
  SupportState state;
  bool looked = false;
  DocumentLookup lookup = [&](uint64_t) -> std::optional<SupportDocument> {
    looked = true;
    return SupportDocument{"PNG", 1, 1, bytes_of_size(1)};
  };
  AppInfo no_config_dir{"1.0.2", "Linux (x86_64)", ""};
  // Comparing the dumped text pins the order of the keys as well as their values, and shows that
  // an empty install id is sent as an empty string while a missing image is null.
  const std::string expected =
            R"j({"app_version":"1.0.2","os":"Linux (x86_64)","install_id":"","diagnostics":"",)j"
            R"j("image":null,"max_image_bytes":3000000,"max_attached_bytes":4000000})j";
  EXPECT_EQ(support_details(no_config_dir, state, lookup).dump(), expected);
  EXPECT_FALSE(looked);
}

TEST(SupportDetails, OffersTheContextsDocumentWhileItIsOpen) {
  SupportState state;
  // The number 5 stored here is the one the lookup below answers to; this match is what makes the
  // image appear in the reply.
  store_context(state, {"frame 12 dropped", 5});
  auto reply = support_details(kApp, state, open_document(5, {"WebP", 640, 480, bytes_of_size(1234)}));
  const std::string expected =
            R"j({"app_version":"1.0.2","os":"Linux (x86_64)","install_id":"0b6f1b5e-3c1d-4a39-9d2e-5f0a7a3c2b11",)j"
            R"j("diagnostics":"frame 12 dropped","image":{"format":"WebP","width":640,"height":480,)j"
            R"j("bytes":1234,"too_large":false},"max_image_bytes":3000000,"max_attached_bytes":4000000})j";
  EXPECT_EQ(reply.dump(), expected);
}

TEST(SupportDetails, TooLargeAboveThreeMillionBytes) {
  // The limit itself is still allowed: 3000000 gives false and 3000001 gives true. The size is
  // reported in both cases, so the page can show it for a refused image too.
  const std::pair<size_t, bool> cases[] = {{2999999, false}, {3000000, false}, {3000001, true}};
  for (auto [size, too_large] : cases) {
    SCOPED_TRACE(size);
    SupportState state;
    store_context(state, {"", 2});
    auto reply = support_details(kApp, state, open_document(2, {"PNG", 10, 10, bytes_of_size(size)}));
    EXPECT_EQ(reply["image"]["bytes"], size);
    EXPECT_EQ(reply["image"]["too_large"], too_large);
  }
}

TEST(SupportDetails, NoImageWhenTheContextNamesAnotherOrNoDocument) {
  // This lookup knows document 9 and no other, so number 8 below finds nothing, and the context
  // without a number has nothing to match.
  auto lookup = open_document(9, {"PNG", 10, 10, bytes_of_size(10)});
  SupportState replaced;
  store_context(replaced, {"x", 8});  // the document was replaced by number 9 since
  EXPECT_TRUE(support_details(kApp, replaced, lookup)["image"].is_null());

  SupportState none;
  store_context(none, {"x", std::nullopt});  // no image was open when support was asked for
  EXPECT_TRUE(support_details(kApp, none, lookup)["image"].is_null());

  // Here the number is 9 again, but the lookup itself comes back empty, as after the document was
  // closed.
  SupportState closed;
  store_context(closed, {"x", 9});
  EXPECT_TRUE(support_details(kApp, closed, [](uint64_t) { return std::optional<SupportDocument>{}; })["image"]
                  .is_null());
}

// Records what show_support asks of the framework.
class FakeHost : public SupportWindowHost {
 public:
  // The first three fields are set by a test to steer `show_support`: whether the window is there
  // already, what centring answers, and whether building fails. The rest record what was asked,
  // `calls` in order.
  bool exists = false;
  std::optional<WindowPosition> centre;
  std::optional<std::string> build_error;
  std::vector<std::string> calls;
  std::optional<WindowSpec> built_spec;
  std::optional<WindowPosition> built_position;

  // Not recorded in `calls`, so the expected lists below hold the actions without this question.
  bool window_exists() override { return exists; }
  void unminimize() override { calls.push_back("unminimize"); }
  void show() override { calls.push_back("show"); }
  void focus() override { calls.push_back("focus"); }
  void emit_support_context() override { calls.push_back("emit"); }
  std::optional<WindowPosition> center_on_main(double width, double height) override {
    // A whole double is printed without decimals, so 560.0 and 640.0 become "center 560x640".
    calls.push_back(fmt::format("center {}x{}", width, height));
    return centre;
  }
  // The call is noted before the failure is returned, so a failed build still ends the list with
  // "build" while `built_spec` stays empty.
  Result<void> build(const WindowSpec& spec, std::optional<WindowPosition> position) override {
    calls.push_back("build");
    if (build_error) return fail(*build_error);
    built_spec = spec;
    built_position = position;
    return {};
  }
  void show_after_delay() override { calls.push_back("delayed show"); }
};

TEST(ShowSupport, BuildsAHiddenWindowCentredOnMainAndSchedulesItsShow) {
  FakeHost host;
  host.centre = WindowPosition{300, 120};
  SupportState state;
  ASSERT_TRUE(show_support(host, state, {"diag", 4}).ok());

  // The order matters: the position has to be known before the window is built with it, and the
  // show is scheduled only once there is a window to show.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"center 560x640", "build", "delayed show"}));
  ASSERT_TRUE(host.built_spec);
  EXPECT_STREQ(host.built_spec->label, "support");
  EXPECT_STREQ(host.built_spec->page, "support.html");
  EXPECT_STREQ(host.built_spec->title, "Contact Support");
  EXPECT_EQ(host.built_spec->min_width, 440);
  EXPECT_EQ(host.built_spec->min_height, 420);
  // The window starts hidden, which is why the delayed show in the list above is needed for it to
  // appear.
  EXPECT_FALSE(host.built_spec->visible);
  EXPECT_FALSE(host.built_spec->minimizable || host.built_spec->maximizable);
  EXPECT_FALSE(host.built_spec->file_drop_handler);
  ASSERT_TRUE(host.built_position);
  EXPECT_EQ(host.built_position->x, 300);
  EXPECT_EQ(copy_context(state).doc_id, 4u);
}

TEST(ShowSupport, WithoutAPositionTheWindowIsLeftToBeCentredOnItsMonitor) {
  // `centre` is left unset, so `center_on_main` answers no position; that must reach `build` as it
  // is and not stop the window from being built.
  FakeHost host;
  SupportState state;
  ASSERT_TRUE(show_support(host, state, {"", std::nullopt}).ok());
  EXPECT_TRUE(host.built_spec);
  EXPECT_FALSE(host.built_position);
}

TEST(ShowSupport, AnOpenWindowIsBroughtForwardAndRefreshedWithTheNewContext) {
  FakeHost host;
  host.exists = true;
  SupportState state;
  store_context(state, {"old", 1});
  ASSERT_TRUE(show_support(host, state, {"new", 2}).ok());
  // The exact list also rules out "center" and "build": an open window keeps its place and is not
  // created a second time. The page is told of the new context last.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"unminimize", "show", "focus", "emit"}));
  EXPECT_EQ(copy_context(state).diagnostics, "new");
  EXPECT_EQ(copy_context(state).doc_id, 2u);
}

TEST(ShowSupport, ABuildFailureIsTheErrorAndTheContextStays) {
  FakeHost host;
  host.build_error = "the window could not be created";
  SupportState state;
  auto shown = show_support(host, state, {"kept", 3});
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "the window could not be created");
  // The context is stored even though no window came of it, and the host's error text is passed on
  // unchanged.
  EXPECT_EQ(host.calls.back(), "build");  // no delayed show
  EXPECT_EQ(copy_context(state).diagnostics, "kept");
}

}  // namespace
}  // namespace lumenfold
