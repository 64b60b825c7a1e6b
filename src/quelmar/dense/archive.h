// The zero-copy archive layout shared by every index blob kind, written and validated by hand.
//
//   payload := out-of-line data ... root record            (root at the very end: payload length - root size)
//   list    := i32 offset, u32 count                       (8 bytes inside the owning record)
//              offset is measured from the offset field itself to the first element
//   scalars at natural width and alignment (u8 1, u32/i32/f32 4, u64 8), little-endian
//   out-of-line data in field order, each list's elements before the next list's, all before the owner;
//   padding between items is zero bytes
//
// Validation, before anything is used: the payload holds the root and the root is aligned; each list, in
// field order, is aligned, lies inside the payload, starts at or after the end of the previously checked
// list and ends at or before the start of the record that owns it. A list whose elements are records
// holding lists is checked first as a whole, then each inner list inside the region that precedes the
// outer array, depth first. Positions are relative to the start of the payload.
//
// An empty list is written pointing where its elements would start; since nothing is read through it, a
// reader accepts any position for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/util/status.h"

namespace quelmar::dense::archive {

inline constexpr size_t kListRefSize = 8;

// Position and element count of a list's elements inside the payload.
struct ListPos {
  size_t start = 0;
  size_t count = 0;
};

// Appends out-of-line data and records to a growing payload.
class Writer {
 public:
  size_t pos() const { return buf_.size(); }

  // Zero bytes up to the next multiple of `alignment`.
  void align(size_t alignment) {
    while (buf_.size() % alignment != 0) buf_.push_back('\0');
  }

  // Writes `count` elements of `elem_size` bytes at `alignment`; an empty list points at the aligned
  // position where its elements would start.
  ListPos write_list(const void* data, size_t count, size_t elem_size, size_t alignment) {
    align(alignment);
    ListPos p{pos(), count};
    if (count) buf_.append(static_cast<const char*>(data), count * elem_size);
    return p;
  }

  template <typename T>
  ListPos write_list(const std::vector<T>& v) {
    return write_list(v.data(), v.size(), sizeof(T), alignof(T));
  }

  // Starts a record of `size` bytes at `alignment`; its fields are then set with the put_* calls.
  size_t begin_record(size_t size, size_t alignment) {
    align(alignment);
    const size_t at = pos();
    buf_.append(size, '\0');
    return at;
  }

  template <typename T>
  void put(size_t at, T value) {
    std::memcpy(buf_.data() + at, &value, sizeof(T));
  }

  // Writes the list reference field at position `at`: offset from `at` to the elements, and the count.
  void put_list(size_t at, const ListPos& list);

  // The payload, or an error when some offset or count does not fit the 32-bit fields.
  util::Result<std::string> finish() &&;

 private:
  std::string buf_;
  bool overflow_ = false;
};

// Checks and reads a payload. Reads never go outside the payload.
class Reader {
 public:
  explicit Reader(std::string_view payload)
      : data_(reinterpret_cast<const uint8_t*>(payload.data())), size_(payload.size()) {}

  size_t size() const { return size_; }

  // Locates the root record: the payload must hold it and its position must be aligned.
  util::Result<size_t> root(size_t root_size, size_t alignment) const;

  // A validation region: lists claimed in it must lie in [lo, hi) and come one after another.
  struct Region {
    size_t lo;
    size_t hi;
  };

  // Checks the list referenced at `field` (a position inside the owning record) within `region` and
  // moves the region's start past it. `what` names the list in the error text.
  util::Result<ListPos> claim_list(Region& region, size_t field, size_t elem_size, size_t alignment,
                                   const char* what) const;

  // Checks a list of list references (at 4-byte alignment) and then each inner list, in order, inside
  // the part of `region` that precedes the outer array. Returns the inner lists.
  util::Result<std::vector<ListPos>> claim_nested_lists(Region& region, size_t field, size_t elem_size,
                                                        size_t alignment, const char* what) const;

  template <typename T>
  T get(size_t at) const {
    T v;
    std::memcpy(&v, data_ + at, sizeof(T));
    return v;
  }

  // Copies the elements of a validated list.
  template <typename T>
  std::vector<T> copy_list(const ListPos& list) const {
    std::vector<T> out(list.count);
    if (list.count) std::memcpy(out.data(), data_ + list.start, list.count * sizeof(T));
    return out;
  }

  const uint8_t* at(size_t pos) const { return data_ + pos; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace quelmar::dense::archive
