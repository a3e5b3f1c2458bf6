// WebKit's script engine in our own process. It is built from the same C++ headers
// as our code, without run-time type information, and must run its own copies of
// their inline members: a sanitized build whose instrumented copies it called
// instead would stop at the first of its objects they met.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>

TEST(ScriptEngine, AContextEndsThroughItsOwnCodeBesideOurSharedPointers) {
  // Our own shared pointer, so that this program carries its copy of the release.
  auto ours = std::make_shared<int>(6);
  std::weak_ptr<int> watch = ours;

  JSCContext* context = jsc_context_new();
  JSCValue* product = jsc_context_evaluate(context, "6 * 7", -1);
  EXPECT_EQ(jsc_value_to_int32(product), 7 * *ours);
  g_object_unref(product);
  g_object_unref(context);  // ends the engine's machine, which releases its shared pointers

  ours.reset();
  EXPECT_TRUE(watch.expired());
}
