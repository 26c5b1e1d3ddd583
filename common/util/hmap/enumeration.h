// Iterator interfaces of the maps and sets.
//
// An enumerator is made by a container (Keys, Values, Entries and the like) and walks it; what it
// hands out past the end (a neutral value, none or a fault) is told by each container. The
// enumerators of the ordered maps are live views: each step follows the order list as it is at
// that moment, and an enumerator keeps its container's records alive while it stands on them, so
// it stays safe to use after the container has changed or gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/util/hmap/any_value.h"

namespace tarvek::hmap {

class Enumeration {
 public:
  virtual ~Enumeration() = default;
  virtual bool HasMoreElements() = 0;
  virtual Any NextElement() = 0;
};

class IntEnumer {
 public:
  virtual ~IntEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual int32_t NextInt() = 0;
};

class LongEnumer {
 public:
  virtual ~LongEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual int64_t NextLong() = 0;
};

class StringEnumer {
 public:
  virtual ~StringEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual std::string NextString() = 0;
};

// The texts of a snapshot taken when it is made, handed out one by one; past the end, the empty
// text.
class StringListEnumer final : public StringEnumer {
 public:
  explicit StringListEnumer(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  bool HasMoreElements() override { return next_ < texts_.size(); }
  std::string NextString() override {
    return next_ < texts_.size() ? std::move(texts_[next_++]) : std::string();
  }

 private:
  std::vector<std::string> texts_;
  size_t next_ = 0;
};

class FloatEnumer {
 public:
  virtual ~FloatEnumer() = default;
  virtual bool HasMoreElements() = 0;
  virtual float NextFloat() = 0;
};

}  // namespace tarvek::hmap
