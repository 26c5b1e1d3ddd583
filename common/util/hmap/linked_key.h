// LinkedKey: the key interface of LinkedMap and LinkedSet, implemented by the compound keys of the
// wire model and the statistics.
//
// The containers never look inside a key: they ask the caller's key for its Hash once per
// operation (bucket = Hash mod bucket count, unsigned) and ask each stored key whether it Equals
// the caller's key. Keys equal by Equals must give the same Hash, and a stored key must not change
// while it is in a container. ToString is the key's text form in the containers' text forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvek::hmap {

class LinkedKey {
 public:
  virtual ~LinkedKey() = default;
  virtual bool Equals(const LinkedKey& other) const = 0;
  virtual uint64_t Hash() const = 0;
  virtual std::string ToString() const = 0;
};

// Keys are shared: the object that the caller puts in is the one stored and handed out again.
using LinkedKeyPtr = std::shared_ptr<const LinkedKey>;

// The hash of a key that is about to be looked up; a null key raises "LinkedKey is nil".
uint64_t LinkedKeyHash(const LinkedKeyPtr& key);

// "<nil>" for a null key, else its ToString.
std::string LinkedKeyText(const LinkedKeyPtr& key);

}  // namespace tarvek::hmap
