// The order of scores in every dense ranking: higher first, NaN below every number (and equal to other
// NaNs). It is a strict weak order, so stable sorts and top-k selections over it are well defined and
// reproducible even when embeddings hold NaN.
#pragma once

#include <cmath>

namespace quelmar::dense {

inline bool ranks_above(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

}  // namespace quelmar::dense
