// Tables behind full Unicode case mapping (generated into unicode_case_data.cc by unicode_case_gen.py).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelmar::exec::unicode_case {

// Code points start, start + stride, ... (count of them) map to themselves plus delta.
struct CaseRun {
  uint32_t start;
  uint32_t count;
  int32_t delta;
  uint32_t stride;
};
// A code point that maps to two or three code points (unused slots are 0).
struct CaseMulti {
  uint32_t cp;
  uint32_t to[3];
};
struct CodeRange {
  uint32_t first;
  uint32_t last;
};

extern const CaseRun kLowerRuns[];
extern const size_t kLowerRuns_count;
extern const CaseMulti kLowerMulti[];
extern const size_t kLowerMulti_count;
extern const CaseRun kUpperRuns[];
extern const size_t kUpperRuns_count;
extern const CaseMulti kUpperMulti[];
extern const size_t kUpperMulti_count;
extern const CodeRange kCased[];
extern const size_t kCased_count;
extern const CodeRange kCaseIgnorable[];
extern const size_t kCaseIgnorable_count;

}  // namespace quelmar::exec::unicode_case
