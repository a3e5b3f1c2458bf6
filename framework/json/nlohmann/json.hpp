// The JSON library, as every part of the program includes it: the library's own
// header, and the teardown of a value that frees without allocating.
//
// The library's destructor moves an array's or an object's children into a vector
// it allocates, and as the destructor may not throw, a refused allocation there ends
// the process: an answer, a log entry or a page's call freed at the wrong moment
// would take the server or the desktop down with it. For the program's JSON type,
// nlohmann::ordered_json, the teardown is replaced: the children go deepest first,
// each container emptied from its back before it is freed itself, so nothing is
// allocated and no call stack grows with the depth.
//
// This folder comes first on every target's include path (the top CMakeLists.txt),
// so that every translation unit sees the replacement before it uses the type;
// headers of the program that rely on it check for LUMENFOLD_JSON_FREES_WITHOUT_ALLOCATING.
#pragma once

#include_next <nlohmann/json.hpp>

#include <cstddef>
#include <memory>

#define LUMENFOLD_JSON_FREES_WITHOUT_ALLOCATING 1

namespace lumenfold::framework {

// Empties an array or object of `BasicJson` whose containers are vectors (arrays,
// and the ordered objects), leaves first: only a container's last child is ever
// entered or removed, so the containers above the one being emptied are each the
// last child of the one above it. The latest kRememberedLevels of them are kept; a
// value nested deeper has the ones above those found again from the top, along
// the last children, when the teardown climbs back up to them.
template <typename BasicJson>
class JsonTeardown {
 public:
  using Array = typename BasicJson::array_t;
  using Object = typename BasicJson::object_t;

  static void empty_out(Array* array) noexcept { run({array, nullptr}); }
  static void empty_out(Object* object) noexcept { run({nullptr, object}); }

 private:
  // As deep as the program's readers let a value nest, and a little more.
  static constexpr std::size_t kRememberedLevels = 160;

  struct Node {
    Array* array;
    Object* object;
  };

  static bool is_empty(Node node) noexcept { return node.array ? node.array->empty() : node.object->empty(); }
  static BasicJson& last_child(Node node) noexcept {
    return node.array ? node.array->back() : node.object->back().second;
  }
  // The last child goes: a value without children, whose own teardown has nothing to take apart.
  static void remove_last_child(Node node) noexcept {
    if (node.array) node.array->pop_back();
    else node.object->pop_back();
  }
  static bool has_children(const BasicJson& value) noexcept { return value.is_structured() && !value.empty(); }
  static Node node_of(BasicJson& value) noexcept {
    if (value.is_array()) return {value.template get_ptr<Array*>(), nullptr};
    return {nullptr, value.template get_ptr<Object*>()};
  }

  static void run(Node root) noexcept {
    Node kept[kRememberedLevels];  // the container at level L in kept[L % kRememberedLevels]
    std::size_t level = 0;         // of `current`; the root is at 0
    std::size_t kept_from = 0;     // the highest level kept
    Node current = root;
    for (;;) {
      if (!is_empty(current)) {
        BasicJson& child = last_child(current);
        if (!has_children(child)) {
          remove_last_child(current);
          continue;
        }
        kept[level % kRememberedLevels] = current;
        ++level;
        if (level - kept_from > kRememberedLevels) kept_from = level - kRememberedLevels;
        current = node_of(child);
        continue;
      }
      if (level == 0) return;
      --level;
      if (level < kept_from) kept_from = find_again(root, level, kept);
      current = kept[level % kRememberedLevels];
      remove_last_child(current);  // the child just emptied
    }
  }

  // Walks down from the root to `level`, keeping the levels just above it; answers
  // the highest level kept.
  static std::size_t find_again(Node root, std::size_t level, Node* kept) noexcept {
    const std::size_t from = level + 1 > kRememberedLevels ? level + 1 - kRememberedLevels : 0;
    Node node = root;
    for (std::size_t at = 0;; ++at) {
      if (at >= from) kept[at % kRememberedLevels] = node;
      if (at == level) return from;
      node = node_of(last_child(node));
    }
  }
};

}  // namespace lumenfold::framework

namespace nlohmann {

template <>
inline void ordered_json::json_value::destroy(detail::value_t t) {
  using Teardown = lumenfold::framework::JsonTeardown<ordered_json>;
  using Allocators = std::allocator_traits<ordered_json::allocator_type>;
  // Frees what `pointer` holds, as the library's allocator made it.
  const auto release = [](auto* pointer) {
    using Held = std::remove_pointer_t<decltype(pointer)>;
    typename Allocators::template rebind_alloc<Held> allocator;
    std::allocator_traits<decltype(allocator)>::destroy(allocator, pointer);
    std::allocator_traits<decltype(allocator)>::deallocate(allocator, pointer, 1);
  };
  switch (t) {
    case detail::value_t::object:
      if (!object) return;
      Teardown::empty_out(object);
      release(object);
      return;
    case detail::value_t::array:
      if (!array) return;
      Teardown::empty_out(array);
      release(array);
      return;
    case detail::value_t::string:
      if (string) release(string);
      return;
    case detail::value_t::binary:
      if (binary) release(binary);
      return;
    default:
      return;
  }
}

}  // namespace nlohmann
