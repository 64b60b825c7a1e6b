// Table, namespace and view names become directory names, so they are checked before anything touches
// the disk.
#pragma once

#include <string_view>

#include "quelmar/util/status.h"

namespace quelmar::sql {

// Rejects an empty name, "." and "..", and names holding "/", "\", NUL or another control character
// (below 0x20, or 0x7F). `what` names the object in the message ("table", "namespace", "view"):
//   invalid table name "a/b": a name must not contain "/" or "\"
util::Status validate_object_name(std::string_view what, std::string_view name);

}  // namespace quelmar::sql
