// Any: the "any value" that map and set operations hand back where the result may be of more than
// one type (a stored value, a key, an entry record, a neutral text or number).
//
// None (the absent value) is an empty Any. A stored value that is itself absent (a null pointer)
// boxes to none, so "the value was none" and "there was no value" read the same, as the callers
// expect. Neutral results keep their exact type: the empty text is a std::string, the integer 0 a
// std::int64_t unless the operation says otherwise, so they stay distinguishable from none and
// from each other.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvek::hmap {

using Any = std::any;

inline bool IsNone(const Any& a) { return !a.has_value(); }

// Boxes v; a null pointer-like v gives none.
template <typename T>
Any Box(T v) {
  if constexpr (std::is_pointer_v<T> || requires(const T& t) {
                  typename T::element_type;
                  t == nullptr;
                }) {
    if (v == nullptr) return Any();
  }
  return Any(std::move(v));
}

// The T inside a, or nullptr when a is none or holds another type.
template <typename T>
const T* AnyAs(const Any& a) {
  return std::any_cast<T>(&a);
}

// The neutral results of the ordered maps.
inline Any EmptyTextAny() { return Any(std::string()); }
inline Any ZeroAny() { return Any(std::int64_t{0}); }

}  // namespace tarvek::hmap
