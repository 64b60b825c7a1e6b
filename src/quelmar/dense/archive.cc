/*
 * Implements the out-of-line parts of the archive Writer and Reader: packing a list reference into
 * its 32-bit fields, handing over the payload, locating the root record, and claiming lists during
 * validation. Validation threads one Region through successive claim_list calls. Each call moves
 * the region's start past the list it accepts, and that is how lists are held to field order
 * without overlap. Writer errors are deferred: an oversized reference only sets a flag, which
 * finish then reports.
 */
#include "quelmar/dense/archive.h"

#include <bit>
#include <limits>

namespace quelmar::dense::archive {

// Fields are copied in native byte order; the stored order is little-endian.
static_assert(std::endian::native == std::endian::little, "index blobs are read and written little-endian");

namespace {

util::Error invalid(const std::string& what) { return util::err("invalid index archive: " + what); }

}  // namespace

void Writer::put_list(size_t at, const ListPos& list) {
  // Signed because elements are written before their owning record, so the offset is usually
  // negative: elements at 16 and a field at 40 store -24.
  const int64_t offset = static_cast<int64_t>(list.start) - static_cast<int64_t>(at);
  if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max() ||
      list.count > std::numeric_limits<uint32_t>::max()) {
    // The flag is sticky. The field keeps its zero bytes, and the error surfaces only from finish,
    // so callers need not check each field.
    overflow_ = true;
    return;
  }
  put<int32_t>(at, static_cast<int32_t>(offset));
  put<uint32_t>(at + 4, static_cast<uint32_t>(list.count));
}

util::Result<std::string> Writer::finish() && {
  if (overflow_) return util::err("index archive too large: a list offset or length exceeds 32 bits");
  return std::move(buf_);
}

util::Result<size_t> Reader::root(size_t root_size, size_t alignment) const {
  if (size_ < root_size)
    return invalid("payload of " + std::to_string(size_) + " bytes cannot hold the " + std::to_string(root_size) +
                   "-byte root record");
  // The root fills the payload's last bytes. A 100-byte payload with a 24-byte root puts it at 76,
  // which alignment 4 accepts and alignment 8 refuses.
  const size_t at = size_ - root_size;
  if (at % alignment != 0) return invalid("root record at " + std::to_string(at) + " is misaligned");
  return at;
}

util::Result<ListPos> Reader::claim_list(Region& region, size_t field, size_t elem_size, size_t alignment,
                                         const char* what) const {
  const int64_t offset = get<int32_t>(field);
  const uint64_t count = get<uint32_t>(field + 4);
  // Returns before any check and leaves the region unchanged, so an empty list may point anywhere.
  if (count == 0) return ListPos{0, 0};  // nothing is read through an empty list
  const int64_t start = static_cast<int64_t>(field) + offset;
  const uint64_t bytes = count * elem_size;
  if (start < 0 || static_cast<uint64_t>(start) > size_)
    return invalid(std::string("list `") + what + "` starts outside the payload");
  const uint64_t ustart = static_cast<uint64_t>(start);
  if (ustart % alignment != 0) return invalid(std::string("list `") + what + "` is misaligned");
  if (ustart < region.lo) return invalid(std::string("list `") + what + "` overlaps earlier data");
  // Compares against hi minus the start instead of adding bytes to the start, so a large count
  // cannot wrap past the check. Example: field 40, offset -24 and three 4-byte elements claim [16,
  // 28), and the next list must start at 28 or later.
  if (ustart > region.hi || bytes > region.hi - ustart)
    return invalid(std::string("list `") + what + "` runs past the record that owns it");
  region.lo = static_cast<size_t>(ustart + bytes);
  return ListPos{static_cast<size_t>(ustart), static_cast<size_t>(count)};
}

util::Result<std::vector<ListPos>> Reader::claim_nested_lists(Region& region, size_t field, size_t elem_size,
                                                              size_t alignment, const char* what) const {
  // Saved before the outer array is claimed, because claim_list moves region.lo past it. The inner
  // lists must lie between this earlier start and the outer array.
  const size_t lo = region.lo;
  QM_ASSIGN_OR_RETURN(ListPos outer, claim_list(region, field, kListRefSize, 4, what));
  std::vector<ListPos> inner;
  inner.reserve(outer.count);
  // The inner lists get a region of their own, so their order is checked among themselves, while
  // the caller's region already starts after the outer array.
  Region inside{lo, outer.start};
  for (size_t i = 0; i < outer.count; ++i) {
    // Each outer element is an 8-byte list reference, so element i's field sits at outer.start +
    // i*8.
    QM_ASSIGN_OR_RETURN(ListPos p, claim_list(inside, outer.start + i * kListRefSize, elem_size, alignment, what));
    inner.push_back(p);
  }
  return inner;
}

}  // namespace quelmar::dense::archive
