// Shared helpers of the persistence tests.
#pragma once

#include <optional>
#include <string>

#include "quelmar/index/corpus_store.h"
#include "quelmar/persist/table_flush.h"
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

// What the engine facade does for an ordinary add: documents into the corpus, then a flush of the new ids.
util::Status add_and_flush(const std::string& db, const std::string& table, index::CorpusStore& corpus,
                           std::vector<core::IngestDoc> docs, const core::IngestFlags& flags = {},
                           storage::StorageCaches* caches = nullptr);

// Ids of a candidate set, in order.
inline std::vector<uint64_t> ids_of(const core::CandidateSet& c) { return c.ids; }

inline util::Status add_and_flush(const std::string& db, const std::string& table, index::CorpusStore& corpus,
                                  std::vector<core::IngestDoc> docs, const core::IngestFlags& flags,
                                  storage::StorageCaches* caches) {
  const uint64_t since = corpus.next_id(table);
  corpus.add_documents(table, std::move(docs), 4, flags);
  return flush_new_docs(db, table, corpus, since, 4, caches, flags);
}

}  // namespace quelmar::persist
