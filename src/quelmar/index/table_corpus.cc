#include "quelmar/index/table_corpus.h"

#include <algorithm>
#include <unordered_set>

#include "quelmar/sparse/bm25_search.h"
#include "quelmar/sparse/tokenizer.h"

namespace quelmar::index {

// ---- reads ----

std::vector<std::pair<DocId, DocId>> TableCorpus::chain_edges() const {
  std::vector<std::pair<DocId, DocId>> edges;
  edges.reserve(chain_heads_.size() * 2);
  for (DocId n : chain_heads_) {
    edges.emplace_back(n - 1, n);
    edges.emplace_back(n, n - 1);
  }
  return edges;
}

bool TableCorpus::has_chain_head(DocId n) const {
  return std::binary_search(chain_heads_.begin(), chain_heads_.end(), n);
}

bool TableCorpus::has_vectors() const {
  // Every path that stores an embedding sets the dim first, so a table without one holds none.
  return vector_dim_.has_value();
}

// ---- insertion ----

size_t TableCorpus::add_documents(std::vector<core::IngestDoc> docs, uint32_t segments,
                                  const core::IngestFlags& flags) {
  size_t count = 0;
  for (auto& doc : docs) {
    const DocId id = next_id_;
    next_id_ = next_id_ == UINT64_MAX ? next_id_ : next_id_ + 1;
    insert_at(id, std::move(doc), segments, flags);
    ++count;
  }
  return count;
}

void TableCorpus::insert_at(DocId id, core::IngestDoc doc, uint32_t segments, const core::IngestFlags& flags) {
  if (!flags.skip_bm25) bm25_.add_document(id, doc.text);
  if (!flags.skip_chain_edges && id > 0) chain_heads_.push_back(id);
  store(id, std::move(doc), segments);
}

void TableCorpus::insert_stored(DocId id, core::IngestDoc doc, uint32_t segments) {
  store(id, std::move(doc), segments);
}

void TableCorpus::store(DocId id, core::IngestDoc doc, uint32_t segments) {
  if (id >= next_id_) next_id_ = id == UINT64_MAX ? id : id + 1;
  if (doc.embedding && !vector_dim_) vector_dim_ = doc.embedding->size();
  const uint32_t seg = static_cast<uint32_t>(id % std::max<uint32_t>(segments, 1));
  docs_.insert_or_assign(id, core::StoredDoc(std::move(doc), seg));
}

// ---- rebuilds ----

void TableCorpus::rebuild_bm25() {
  bm25_ = sparse::Bm25Index{};
  for (const auto& [id, doc] : docs_) bm25_.add_document(id, doc.text);
}

// ---- restores ----

void TableCorpus::restore_bm25(sparse::Bm25Snapshot snapshot) {
  bm25_ = sparse::Bm25Index::from_snapshot(std::move(snapshot));
}

// ---- searches ----

core::CandidateSet TableCorpus::segment_bm25(std::string_view query, uint32_t segment, size_t k) const {
  core::CandidateSet out;
  if (k == 0) return out;
  const core::CandidateSet ranked = sparse::bm25_search(bm25_, query, docs_.size());
  for (size_t i = 0; i < ranked.size() && out.size() < k; ++i) {
    const auto it = docs_.find(ranked.ids[i]);
    if (it != docs_.end() && it->second.segment == segment) out.push(ranked.ids[i], ranked.scores[i]);
  }
  return out;
}

core::CandidateSet TableCorpus::metadata_filter(std::string_view field, std::string_view value,
                                                size_t limit) const {
  core::CandidateSet out;
  if (limit == 0) return out;
  const std::string key(field);
  for (const auto& [id, doc] : docs_) {
    const auto it = doc.metadata.find(key);
    if (it == doc.metadata.end() || it->second != value) continue;
    out.push(id, 1.0f);
    if (out.size() >= limit) break;
  }
  return out;
}

core::CandidateSet TableCorpus::neighbors(DocId id, uint32_t depth) const {
  core::CandidateSet out;
  for_each_neighbor(id, depth, [&](DocId n) {
    out.push(n, kNeighborScore);
    return true;
  });
  return out;
}

std::string TableCorpus::expand_query_terms(std::string_view query) const {
  std::vector<std::string> terms = sparse::tokenize(query);
  std::unordered_set<std::string> known(terms.begin(), terms.end());
  const core::CandidateSet hits = sparse::bm25_search(bm25_, query, 3);
  for (DocId id : hits.ids) {
    const auto it = docs_.find(id);
    if (it == docs_.end()) continue;
    sparse::for_each_token(it->second.text, [&](std::string_view t) {
      if (t.size() <= 3 || known.count(std::string(t))) return;
      known.emplace(t);
      terms.emplace_back(t);
    });
  }
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out.push_back(' ');
    out += terms[i];
  }
  return out;
}

}  // namespace quelmar::index
