// Row-by-row decoding of a segment record batch (storage-private). The columns are resolved once per
// batch; rows are then decoded on demand, so readers that want a few rows of a batch pay for those only.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelmar/storage/segment.h"

namespace quelmar::storage {

class RowDecoder {
 public:
  // `types` are the normalized typed columns to rebuild; `legacy` tells whether the file's schema is the
  // legacy layout (then typed columns are not consulted and "metadata_json" is required). Errors:
  // "missing id column", "id type" and, with `want_text`, "missing text column", "text type".
  static util::Result<RowDecoder> make(const arrow::RecordBatch& batch, const core::TypedColumns& types, bool legacy,
                                       bool want_text);

  int64_t num_rows() const { return num_rows_; }
  uint64_t id(int64_t row) const { return ids_->Value(row); }
  std::string_view text(int64_t row) const { return texts_->GetView(row); }
  util::Result<Metadata> metadata(int64_t row) const;
  std::optional<std::vector<float>> embedding(int64_t row) const;
  util::Result<ColumnarDoc> doc(int64_t row) const;

 private:
  friend util::Result<Metadata> row_metadata_from_batch(const arrow::RecordBatch&, const core::TypedColumns&, int64_t);

  struct TypedColumn {
    std::string name;
    core::ColumnType type;
    std::shared_ptr<arrow::Array> array;
  };

  int64_t num_rows_ = 0;
  bool legacy_ = false;
  std::shared_ptr<arrow::UInt64Array> ids_;
  std::shared_ptr<arrow::StringArray> texts_;
  std::shared_ptr<arrow::Array> metadata_json_;
  std::shared_ptr<arrow::ListArray> embeddings_;
  std::vector<TypedColumn> typed_;
};

}  // namespace quelmar::storage
