// The owned GObject reference: how many references each way of making, moving and
// handing one back leaves on the object.
#include <gtest/gtest.h>

#include <utility>

#include "gref.h"

namespace lf = lumenfold::framework;

namespace {

// Reads the count without taking a reference, so the object must still be alive.
guint references(GObject* object) { return object->ref_count; }

// A plain object, and a flag that says when its last reference went.
struct Watched {
  // This first reference is not given back by `Watched`; each test has to adopt or unref it.
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  bool finalized = false;
  Watched() {
    // GObject keeps the address of `finalized`, so a `Watched` must stay where it is and outlive
    // its object.
    g_object_weak_ref(object, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &finalized);
  }
};

TEST(GRef, AdoptTakesOverTheCallersReferenceAndAddRefTakesItsOwn) {
  Watched adopted;
  {
    auto held = lf::GRef<GObject>::adopt(adopted.object);
    EXPECT_EQ(references(adopted.object), 1u);
    EXPECT_EQ(held.get(), adopted.object);
  }
  EXPECT_TRUE(adopted.finalized);

  Watched shared;
  {
    auto held = lf::GRef<GObject>::add_ref(shared.object);
    EXPECT_EQ(references(shared.object), 2u);
  }
  // The scope's end gave back only the added reference, 2 to 1; the first is still the test's to
  // drop.
  EXPECT_FALSE(shared.finalized);
  EXPECT_EQ(references(shared.object), 1u);
  g_object_unref(shared.object);
  EXPECT_TRUE(shared.finalized);

  auto none = lf::GRef<GObject>::add_ref(nullptr);
  EXPECT_FALSE(none);
}

TEST(GRef, AMoveCarriesTheOneReferenceAndAnAssignmentLetsGoOfTheOldObject) {
  Watched first, second;
  auto a = lf::GRef<GObject>::adopt(first.object);
  lf::GRef<GObject> b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first.object);
  EXPECT_EQ(references(first.object), 1u);

  b = lf::GRef<GObject>::adopt(second.object);
  EXPECT_TRUE(first.finalized);
  EXPECT_FALSE(second.finalized);

  // An assignment that let go of its old object before taking the new one would finalize `second`
  // here.
  lf::GRef<GObject>& self = b;
  b = std::move(self);
  EXPECT_FALSE(second.finalized);
  EXPECT_EQ(references(second.object), 1u);
  b.reset();
  EXPECT_TRUE(second.finalized);
}

TEST(GRef, ReleaseHandsTheReferenceBackForAnotherOwnerToAdopt) {
  Watched watched;
  auto held = lf::GRef<GObject>::adopt(watched.object);
  GObject* raw = held.release();
  EXPECT_FALSE(held);
  // After `release` there is nothing left to drop, so this reset must leave the count at 1.
  held.reset();
  EXPECT_FALSE(watched.finalized);
  EXPECT_EQ(references(raw), 1u);
  lf::GRef<GObject>::adopt(raw).reset();
  EXPECT_TRUE(watched.finalized);
}

}  // namespace
