// The binder applies CREATE TABLE and CREATE INDEX to the in-memory SQL catalog.
#pragma once

#include <vector>

#include "quelmar/sql/ast.h"
#include "quelmar/sql/catalog.h"
#include "quelmar/util/status.h"

namespace quelmar::sql {

class Binder {
 public:
  Binder() = default;

  // Applies the statements in order; only CreateTable and CreateIndex have an effect. The first error
  // stops binding; the statements before it keep their effect.
  util::Status bind(const std::vector<Stmt>& statements);
  util::Status bind(const Stmt& statement);

  Catalog& catalog() { return catalog_; }
  const Catalog& catalog() const { return catalog_; }

 private:
  util::Status bind_create_table(const CreateTable& stmt);
  util::Status bind_create_index(const CreateIndex& stmt);

  Catalog catalog_;
};

}  // namespace quelmar::sql
