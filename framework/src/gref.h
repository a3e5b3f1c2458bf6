// GRef<T>: one owned reference of a GObject, let go of when it goes out of scope.
#pragma once

#include <glib-object.h>

#include <utility>

namespace lumenfold::framework {

// Move-only. How the reference was come by is said where it is made:
// `GRef<T>::adopt(p)` takes over a reference the caller already holds (a "transfer
// full" result such as `*_new()`), `GRef<T>::add_ref(p)` takes a new one of an object
// someone else owns. `release()` hands the reference back as a raw pointer, for a
// callback that adopts it again on the other side.
template <typename T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* object) { return GRef(object); }
  static GRef add_ref(T* object) {
    if (object) g_object_ref(object);
    return GRef(object);
  }

  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  explicit GRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace lumenfold::framework
