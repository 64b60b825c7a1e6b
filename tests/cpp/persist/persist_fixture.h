// Shared helpers of the persistence tests.
#pragma once

#include <algorithm>

#include <optional>
#include <string>

#include "quelmar/index/corpus_store.h"
#include "quelmar/persist/table_flush.h"
#include "quelmar/persist/table_indexes.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/storage/segment.h"
#include "quelmar/util/files.h"
#include "storage/scoped_env.h"
#include "test_dir.h"

namespace quelmar::persist {

inline void write_text(const std::string& path, const std::string& text) {
  (void)util::create_dir_all(util::parent_dir(path));
  (void)util::replace_file(path, text, "tmp", false);
}

inline storage::TableManifestFile must_load_manifest(const std::string& db, const std::string& table) {
  auto m = storage::TableManifestFile::load(manifest_path(db, table));
  if (!m.is_ok()) return {};
  return *m;
}

inline core::IngestDoc ingest(std::string text, std::optional<std::vector<float>> embedding = std::nullopt,
                              core::Metadata metadata = {}) {
  core::IngestDoc d;
  d.text = std::move(text);
  d.embedding = std::move(embedding);
  d.metadata = std::move(metadata);
  return d;
}

inline storage::ColumnarDoc columnar(uint64_t id, std::string text,
                                     std::optional<std::vector<float>> embedding = std::nullopt) {
  return storage::ColumnarDoc{id, std::move(text), {}, std::move(embedding)};
}

// An add as the engine commits one that is written as a segment: the commit, the documents into the
// corpus, the follow-up work, then the table-wide index files that the engine leaves owed (written here
// at once unless the batch is disk-only, so that the tests can read them).
util::Status add_and_flush(const std::string& db, const std::string& table, index::CorpusStore& corpus,
                           std::vector<core::IngestDoc> docs, const core::IngestFlags& flags = {},
                           storage::StorageCaches* caches = nullptr);

// Ids of a candidate set, in order.
inline std::vector<uint64_t> ids_of(const core::CandidateSet& c) { return c.ids; }

inline util::Status add_and_flush(const std::string& db, const std::string& table, index::CorpusStore& corpus,
                                  std::vector<core::IngestDoc> docs, const core::IngestFlags& flags,
                                  storage::StorageCaches* caches) {
  if (docs.empty()) return util::Status::ok();
  const uint64_t since = corpus.next_id(table);
  std::vector<storage::ColumnarDoc> columnar;
  for (size_t i = 0; i < docs.size(); ++i)
    columnar.push_back(storage::ColumnarDoc{since + i, docs[i].text, docs[i].metadata, docs[i].embedding});
  QM_RETURN_IF_ERROR(commit_batch(db, table, columnar, since, flags).status());
  const bool has_sparse = std::any_of(docs.begin(), docs.end(), [](const core::IngestDoc& d) { return !d.sparse.empty(); });
  corpus.add_documents(table, std::move(docs), 4, flags);
  QM_RETURN_IF_ERROR(after_commit(db, table, corpus, caches, flags, has_sparse));
  return flags.disk_only ? util::Status::ok() : save_table_indexes(db, table, corpus, 4);
}

}  // namespace quelmar::persist
