// A least-recently-used map with O(1) lookup, touch and eviction, counting each entry's size. The caches
// decide their own eviction rule (entry count or byte budget) on top of it.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quelmar::storage {

template <typename V>
class LruMap {
 public:
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  uint64_t bytes() const { return bytes_; }

  // The value without touching recency.
  const V* peek(const std::string& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  // The value, moved to the most recent end.
  const V* get(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.pos);
    return &it->second.value;
  }
  bool touch(const std::string& key) { return get(key) != nullptr; }

  // Replaces an existing entry in place and moves it to the most recent end.
  bool replace(const std::string& key, V value, uint64_t size) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    bytes_ = bytes_ - std::min(bytes_, it->second.size) + size;
    it->second.value = std::move(value);
    it->second.size = size;
    order_.splice(order_.end(), order_, it->second.pos);
    return true;
  }
  // Appends a new key at the most recent end (the key must be absent).
  void push(const std::string& key, V value, uint64_t size) {
    order_.push_back(key);
    map_.emplace(key, Entry{std::move(value), size, std::prev(order_.end())});
    bytes_ += size;
  }
  bool erase(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    bytes_ -= std::min(bytes_, it->second.size);
    order_.erase(it->second.pos);
    map_.erase(it);
    return true;
  }
  // Removes the least recently used entry.
  bool pop_oldest() {
    if (order_.empty()) return false;
    return erase(order_.front());
  }

 private:
  struct Entry {
    V value;
    uint64_t size;
    std::list<std::string>::iterator pos;
  };
  std::list<std::string> order_;  // front = least recently used
  std::unordered_map<std::string, Entry> map_;
  uint64_t bytes_ = 0;
};

}  // namespace quelmar::storage
