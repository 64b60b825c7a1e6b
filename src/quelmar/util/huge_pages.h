// Huge-page advice for large arrays read at random places (graph vectors and neighbour lists): with
// 4 KiB pages nearly every vector a graph walk reaches costs a TLB miss and a page walk; with 2 MiB
// pages a few hundred entries cover a large table.
#pragma once

#include <cstddef>

namespace quelmar::util {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + reserved) with huge pages (reserved is at
// least bytes): pages of [p, p + bytes), already touched, are collapsed now, later faults get huge pages.
// Advice only: where the kernel does not support it, or memory is short, nothing changes and nothing
// fails. Does nothing for small ranges.
void advise_huge_pages(const void* p, size_t bytes, size_t reserved = 0);

}  // namespace quelmar::util
