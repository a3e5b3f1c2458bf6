// A page's call whose allocations fail where WebKit calls the framework from C: while
// the call is read and checked, while its handler copies it, and while its answer is
// made. Each is answered in words and the page's invoke settles; the program goes on.
// A real main loop and web view (run under Xvfb); this program's operator new fails
// the allocation a test names.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app.h"
#include "helpers/main_loop.h"
#include "helpers/temp_env.h"
#include "internal.h"
#include "ui_assets.h"

namespace fw = lumenfold::framework;

// ---- operator new that fails the allocation a test names ------------------------------

namespace {

// Armed for all threads: the Nth allocation of at least `from_bytes` fails.
std::atomic<long> refuse_nth{0};  // 0: none
std::atomic<std::size_t> from_bytes{0};
std::atomic<long> large_seen{0};
// Armed for the thread that arms: its Nth allocation from then on fails.
thread_local long own_refuse_nth = 0;
std::atomic<int> refusals{0};
std::atomic<long> large_when_settled{0};

bool refuse_this(std::size_t size) {
  if (own_refuse_nth > 0 && --own_refuse_nth == 0) return refusals++, true;
  const long nth = refuse_nth.load(std::memory_order_relaxed);
  if (nth == 0 || size < from_bytes.load(std::memory_order_relaxed)) return false;
  if (large_seen.fetch_add(1) + 1 != nth) return false;
  refusals++;
  return true;
}

void* allocate(std::size_t size) {
  if (refuse_this(size)) throw std::bad_alloc();
  void* memory = std::malloc(size ? size : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}

// Counts the allocations of at least `bytes` from now, failing the `nth` (0: none fails).
void refuse_large(long nth, std::size_t bytes) {
  from_bytes = bytes;
  large_seen = 0;
  refusals = 0;
  refuse_nth = nth > 0 ? nth : -1;  // -1: counts, none fails
}

// Stops failing; the large allocations made until now are kept.
void stop_refusing() {
  refuse_nth = 0;
  large_when_settled = large_seen.load();
}

// This thread's next allocation fails.
void refuse_next_here() { own_refuse_nth = 1; }

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

// ---- the application -------------------------------------------------------------------

namespace {

const bool no_accessibility_bus = [] { return setenv("NO_AT_BRIDGE", "1", 1) == 0; }();

const fw::AccessList& test_access_list() {
  static const fw::AccessList list = fw::resolve_capability({"core:default"}, {"main"});
  return list;
}

constexpr char kUnread[] = "Couldn't read the command: it ran out of memory.";
constexpr char kNotStarted[] = "Couldn't start the command: it ran out of memory.";
constexpr char kUnanswered[] = "Couldn't answer the command: it ran out of memory.";

// What the page's invoke settled with: "answered: <JSON>" or "refused: <text>".
struct Call {
  std::string command;
  std::string args;         // a JavaScript expression
  std::string reply = "r";  // what of the answer `r` is told, a JavaScript expression
};

// One page call at a time from the UI thread, each reported to `done` once settled.
class Page {
 public:
  Page(fw::App& app, std::string label) : app_(app), label_(std::move(label)) {}

  void call(const Call& call, std::function<void(std::string)> done) {
    std::string body = "try { const r = await window.__LUMENFOLD__.invoke(" + Json(call.command).dump() + ", " +
                       call.args + "); return 'answered: ' + JSON.stringify(" + call.reply + ");"
                       " } catch (e) { return 'refused: ' + e; }";
    auto* heap = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_settled, heap);
  }

  WebKitWebView* view() { return WEBKIT_WEB_VIEW(app_.impl().find(label_)->view); }

 private:
  using Json = fw::Json;
  static void on_settled(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string text;
    if (value) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
      g_object_unref(value);
    } else {
      text = std::string("script failed: ") + (error ? error->message : "?");
      g_clear_error(&error);
    }
    (*done)(text);
  }
  fw::App& app_;
  std::string label_;
};

class CallFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::Context context;
    context.product_name = "Lumenfold";
    context.version = "1.0.2";
    context.identifier = "net.brackwell.lumenfold";
    context.config_dir = dir.path().string();
    context.policy = "default-src 'self'; connect-src 'self' ipc:";
    context.access = &test_access_list();
    context.assets = &lumenfold::ui_assets();
    app = std::make_unique<fw::App>(context);
    ASSERT_TRUE(app->build().ok());
    fw::WindowOptions options;
    options.label = "main";
    options.url = "about.html";
    options.size = {300, 200};
    ASSERT_TRUE(app->create_window(options).ok());
  }

  // Runs `start` once the page has loaded, then the loop until it exits (a minute at most).
  void run(std::function<void(Page&)> start) {
    Page page(*app, "main");
    auto* held = new std::function<void()>([&] { start(page); });
    g_signal_connect(page.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* work = static_cast<std::function<void()>*>(data);
                       if (event == WEBKIT_LOAD_FINISHED && *work) std::exchange(*work, nullptr)();
                     }), held);
    lumenfold::test_helpers::after(60'000, [this] { app->exit(1); });
    EXPECT_EQ(app->run(nullptr).value(), 0) << "the calls did not all settle";
    delete held;
  }

  // Calls the page's invoke one call after another, while `next` (given the answers so
  // far, after it has set the call's failure up) names another, and the answers.
  std::vector<std::string> answers_while(std::function<std::optional<Call>(const std::vector<std::string>&)> next) {
    std::vector<std::string> answers;
    run([&](Page& page) {
      auto step = std::make_shared<std::function<void()>>();
      *step = [&, step] {
        std::optional<Call> call = next(answers);
        if (!call) return app->exit(0);
        page.call(*call, [&, step](std::string text) {
          stop_refusing();
          answers.push_back(std::move(text));
          (*step)();
        });
      };
      (*step)();
    });
    return answers;
  }

  std::vector<std::string> answers_to(const std::vector<Call>& calls) {
    return answers_while([&](const std::vector<std::string>& answers) -> std::optional<Call> {
      if (answers.size() == calls.size()) return std::nullopt;
      return calls[answers.size()];
    });
  }

  lumenfold::test_helpers::TempDir dir;
  std::unique_ptr<fw::App> app;
};

// A call with 3 MiB of text, which its handler copies into a task that answers with it.
const Call kLargeEcho{"copy_and_echo", "{text: 'x'.repeat(3 << 20)}", "r.text.length"};

bool copy_and_echo(fw::App& app, fw::Invoke& call) {
  if (call.command != "copy_and_echo") return false;
  (void)app.spawn_task([call] { call.responder->resolve(call.args.json); });
  return true;
}

}  // namespace

// Every large allocation on the call's road fails in turn, on whichever thread it is
// made: each call is answered in the words of the step it failed in, in the road's
// order (read and checked, handed to its task, answered), and once none fails, with
// its value.
TEST_F(CallFailureTest, EachLargeAllocationOnACallsRoadFailsInWords) {
  app->set_invoke_handler(copy_and_echo);
  constexpr std::size_t kLarge = 2 << 20;
  long count = -1;  // the road's large allocations, counted by a first call
  std::vector<int> refused;
  auto answers = answers_while([&](const std::vector<std::string>& answers) -> std::optional<Call> {
    if (answers.size() == 1) count = large_when_settled;
    if (answers.size() > 1) refused.push_back(refusals.load());
    if (answers.size() > static_cast<std::size_t>(count) + 1) return std::nullopt;
    refuse_large(static_cast<long>(answers.size()), kLarge);  // the first: counts, none fails
    return kLargeEcho;
  });
  ASSERT_GE(count, 4) << "the road makes fewer large allocations than it reads, checks, copies and answers";
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(count) + 2);
  EXPECT_EQ(answers.front(), "answered: " + std::to_string(3 << 20));
  EXPECT_EQ(answers.back(), "answered: " + std::to_string(3 << 20));
  const std::vector<std::string> order = {std::string("refused: ") + kUnread, std::string("refused: ") + kNotStarted,
                                          std::string("refused: ") + kUnanswered};
  std::size_t step = 0;
  std::vector<int> seen(order.size(), 0);
  for (long k = 1; k <= count; ++k) {
    const std::string& answer = answers[static_cast<std::size_t>(k)];
    SCOPED_TRACE("large allocation " + std::to_string(k) + " of " + std::to_string(count) + " refused");
    EXPECT_EQ(refused[static_cast<std::size_t>(k - 1)], 1);
    while (step < order.size() && answer != order[step]) ++step;
    ASSERT_LT(step, order.size()) << "answered out of the road's order: " << answer.substr(0, 200);
    ++seen[step];
  }
  std::printf("%ld large allocations refused in turn: %d while read, %d while handed on, %d while answered\n", count,
              seen[0], seen[1], seen[2]);
  EXPECT_GT(seen[0], 0) << "no failure while the call was read";
  EXPECT_GT(seen[1], 0) << "no failure while the call was handed to its task";
  EXPECT_GT(seen[2], 0) << "no failure while the answer was made";
}

// A handler's own small allocations fail, on the UI thread or in its task: the call is
// answered in words, and the next call as usual.
TEST_F(CallFailureTest, AHandlersFailureIsAnsweredInWords) {
  app->set_invoke_handler([](fw::App& a, fw::Invoke& call) {
    const std::string& name = call.command;
    if (name == "copy") {
      refuse_next_here();
      std::function<void()> work = [call] { call.responder->resolve(true); };
      (void)a.spawn_task(std::move(work));
    } else if (name == "resolve") {
      fw::Json value{{"a", "b"}};
      refuse_next_here();
      call.responder->resolve(value);
    } else if (name == "resolve_bytes") {
      fw::Bytes bytes(16, 7);
      refuse_next_here();
      call.responder->resolve_bytes(std::move(bytes));
    } else if (name == "reject") {
      std::string text = "a refusal of the handler's own";
      refuse_next_here();
      call.responder->reject(text);
    } else if (name == "resolve_in_task") {
      (void)a.spawn_task([call] {
        fw::Json value = fw::Json::array({1, 2, 3});
        refuse_next_here();
        call.responder->resolve(value);
      });
    } else if (name == "prepared") {
      // Made ahead, then sent where no allocation may be had: sending it needs none.
      EXPECT_TRUE(call.responder->prepare(fw::Json{{"made", "ahead"}}));
      refuse_next_here();
      call.responder->send_prepared();
      call.responder->resolve(false);  // a second answer: none
      EXPECT_EQ(own_refuse_nth, 1) << "the answer was sent with an allocation";
      own_refuse_nth = 0;
    } else if (name == "prepared_again") {
      // One that can't be made leaves the one made before.
      EXPECT_TRUE(call.responder->prepare(fw::Json{{"made", "first"}}));
      fw::Json second{{"made", "second"}};
      refuse_next_here();
      EXPECT_FALSE(call.responder->prepare(second));
      call.responder->send_prepared();
    } else if (name == "throw") {
      throw std::runtime_error("a fault of the handler's own");
    } else if (name == "drop") {
      (void)a.spawn_task([responder = call.responder] {});
    } else if (name == "echo") {
      call.responder->resolve(call.args.json);
    } else {
      return false;
    }
    return true;
  });
  struct Row {
    Call call;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {{"copy", "{n: 1}"}, std::string("refused: ") + kNotStarted},
      {{"resolve", "{}"}, std::string("refused: ") + kUnanswered},
      {{"resolve_bytes", "{}"}, std::string("refused: ") + kUnanswered},
      {{"reject", "{}"}, std::string("refused: ") + kUnanswered},
      {{"resolve_in_task", "{}"}, std::string("refused: ") + kUnanswered},
      {{"prepared", "{}"}, "answered: {\"made\":\"ahead\"}"},
      {{"prepared_again", "{}"}, "answered: {\"made\":\"first\"}"},
      {{"throw", "{}"}, "refused: Couldn't start the command: it failed unexpectedly."},
      {{"drop", "{}"}, "refused: the command ended without an answer"},
      {{"echo", "{n: 2}"}, "answered: {\"n\":2}"},
  };
  std::vector<Call> calls;
  for (const Row& row : rows) calls.push_back(row.call);
  auto answers = answers_to(calls);
  ASSERT_EQ(answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(answers[i], rows[i].answer) << rows[i].call.command;
}

// A page or asset that can't be served for want of memory is answered with words,
// and the page goes on.
TEST_F(CallFailureTest, AnAssetThatCantBeServedIsAnsweredInWords) {
  app->set_invoke_handler([](fw::App&, fw::Invoke& call) {
    if (call.command != "fetched") return false;
    call.responder->resolve(true);
    return true;
  });
  std::string answer;
  run([&](Page& page) {
    refuse_large(1, 2 << 20);
    std::string body =
        "const r = await fetch('/' + 'q'.repeat(3 << 20) + '.html');"
        "return r.status + ' ' + await r.text();";
    auto* done = new std::function<void(std::string)>([&](std::string text) {
      stop_refusing();
      answer = std::move(text);
      app->exit(0);
    });
    webkit_web_view_call_async_javascript_function(
        page.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          char* s = value ? jsc_value_to_string(value) : nullptr;
          (*done)(s ? s : std::string("script failed: ") + (error ? error->message : "?"));
          g_free(s);
          if (value) g_object_unref(value);
          g_clear_error(&error);
        },
        done);
  });
  EXPECT_EQ(refusals.load(), 1);
  EXPECT_EQ(answer, "500 Couldn't serve the page: it ran out of memory.");
}
