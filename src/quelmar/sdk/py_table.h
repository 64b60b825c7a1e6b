// The Python handle of one table: its name and the Database it belongs to.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quelmar::sdk {

struct PyTable {
  std::string name;
  nanobind::object database;
};

}  // namespace quelmar::sdk
