// A model of the unordered chained tables written apart from the code under test: buckets as
// lists of keys (chain head first), growth to 2n+1 buckets that re-pushes the old chains from the
// last bucket down to the first, and a walk from the last bucket down to the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace tarvek::hmap::testing {

class ChainedWalkModel {
 public:
  ChainedWalkModel(size_t buckets, float load_factor, std::function<uint64_t(int32_t)> hash)
      : buckets_(buckets), load_factor_(load_factor), hash_(std::move(hash)) {
    threshold_ = static_cast<int64_t>(static_cast<float>(buckets) * load_factor);
  }

  // Adds k unless present.
  void Put(int32_t k) {
    for (const auto& chain : buckets_) {
      for (int32_t x : chain) {
        if (x == k) return;
      }
    }
    if (count_ >= threshold_) Grow();
    buckets_[hash_(k) % buckets_.size()].push_front(k);
    ++count_;
  }

  void Remove(int32_t k) {
    auto& chain = buckets_[hash_(k) % buckets_.size()];
    for (auto it = chain.begin(); it != chain.end(); ++it) {
      if (*it == k) {
        chain.erase(it);
        --count_;
        return;
      }
    }
  }

  std::vector<int32_t> Walk() const {
    std::vector<int32_t> out;
    for (size_t i = buckets_.size(); i > 0; --i) {
      for (int32_t k : buckets_[i - 1]) out.push_back(k);
    }
    return out;
  }

  size_t bucket_count() const { return buckets_.size(); }
  int64_t threshold() const { return threshold_; }

 private:
  void Grow() {
    std::vector<std::deque<int32_t>> grown(buckets_.size() * 2 + 1);
    for (size_t i = buckets_.size(); i > 0; --i) {
      for (int32_t k : buckets_[i - 1]) grown[hash_(k) % grown.size()].push_front(k);
    }
    buckets_ = std::move(grown);
    threshold_ = static_cast<int64_t>(static_cast<float>(buckets_.size()) * load_factor_);
  }

  std::vector<std::deque<int32_t>> buckets_;
  float load_factor_;
  std::function<uint64_t(int32_t)> hash_;
  int64_t count_ = 0;
  int64_t threshold_ = 0;
};

}  // namespace tarvek::hmap::testing
