/*
 * Rescores a batch's candidates by exact dot product with the query vector. Embeddings come from
 * the in-memory corpus store, or, when no candidate has one there, from vectors loaded from disk
 * for tables with quantized sidecars. score_all scores the collected vectors, mostly through one
 * batch-kernel call. The scores are written back by candidate position, then the set is sorted and
 * cut to the tier-3 budget.
 */
#include "quelmar/search/tier3.h"

#include <algorithm>
#include <unordered_map>

#include "quelmar/persist/table_indexes.h"
#include "quelmar/simd/kernels.h"

namespace quelmar::search {
namespace {

// Dots of the query with every vector, the full-length ones in one batch-kernel call.
void score_all(const std::vector<float>& query, const std::vector<const std::vector<float>*>& vectors,
               std::vector<float>& out) {
  const auto& k = simd::kernels();
  out.assign(vectors.size(), 0.0f);
  std::vector<const float*> full;
  std::vector<size_t> full_pos;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = *vectors[i];
    // The batch kernel reads query.size() floats from every vector, so only vectors at least that
    // long can join the batch.
    if (v.size() >= query.size()) {
      full.push_back(v.data());
      full_pos.push_back(i);
    } else {
      // A shorter vector is scored over its own length: a 3-float vector against a 4-float query
      // uses components 0..2 only.
      out[i] = k.dot_f32(query.data(), v.data(), v.size());
    }
  }
  std::vector<float> scores(full.size());
  if (!full.empty()) k.dot_f32_batch(query.data(), query.size(), full.data(), full.size(), scores.data());
  // full_pos maps each batch result back to its slot in `out`.
  for (size_t j = 0; j < full.size(); ++j) out[full_pos[j]] = scores[j];
}

}  // namespace

void tier3_rescore(std::string_view db, core::Batch& batch, const core::TierBudgets& budgets,
                   const index::CorpusStore& corpus, bool has_quant_sidecars) {
  // On this early return the candidates keep their order and size and are not cut to the budget.
  if (!batch.query_vector || batch.query_vector->empty() || batch.candidates.empty()) return;
  const std::vector<float>& query = *batch.query_vector;
  core::CandidateSet& c = batch.candidates;

  const auto docs = corpus.documents_by_ids(batch.table, c.ids);
  std::unordered_map<core::DocId, const std::vector<float>*> embeddings;
  for (const auto& [id, doc] : docs)
    if (doc.embedding) embeddings.emplace(id, &*doc.embedding);

  std::unordered_map<core::DocId, std::vector<float>> from_disk;
  // Disk vectors are loaded only when no candidate has an in-memory embedding; when some do, the
  // rest are not loaded and keep their old scores.
  if (embeddings.empty()) {
    if (has_quant_sidecars) {
      auto loaded = persist::load_vectors_for_ids(db, batch.table, c.ids);
      // If loading fails, from_disk stays empty, so no score changes, but the sort and cut below
      // still run.
      if (loaded.is_ok()) from_disk = std::move(*loaded);
      // These pointers point into from_disk, which is not modified again and lives until the
      // function returns.
      for (const auto& [id, v] : from_disk) embeddings.emplace(id, &v);
    }
  }

  std::vector<size_t> positions;
  std::vector<const std::vector<float>*> vectors;
  for (size_t i = 0; i < c.size(); ++i) {
    auto it = embeddings.find(c.ids[i]);
    // A candidate without an embedding keeps its previous score and is still sorted and possibly
    // cut with the others.
    if (it == embeddings.end()) continue;
    positions.push_back(i);
    vectors.push_back(it->second);
  }
  std::vector<float> scores;
  score_all(query, vectors, scores);
  for (size_t j = 0; j < positions.size(); ++j) c.scores[positions[j]] = scores[j];

  c.sort_by_score(true);
  // After the sort, the cut keeps the first budgets.tier3 entries.
  if (c.size() > budgets.tier3) c = c.slice_range(0, budgets.tier3);
}

}  // namespace quelmar::search
