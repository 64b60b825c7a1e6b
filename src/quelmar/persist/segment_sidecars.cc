/*
 * Builds and writes a segment's sidecar files from its columnar documents: a BM25 QBM3 file with
 * its lexicon, and up to three dense files (raw vectors, scalar-quantized, TurboQuant).
 * columnar_vector_pairs pulls out the (id, embedding) pairs. The private snapshot helpers turn
 * those pairs into snapshots and give none when there are no pairs or building fails. Both the
 * public snapshot_for_ functions and write_segment_dense_sidecars go through these helpers. The
 * TurboQuant file depends on environment variables that turboquant_config reads at each call, and
 * removal walks the storage layer's list of sidecar paths.
 */
#include "quelmar/persist/segment_sidecars.h"

#include <algorithm>

#include "quelmar/dense/turboquant.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/storage/layout.h"
#include "quelmar/sparse/lexicon.h"
#include "quelmar/sparse/qbm3_format.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"

namespace quelmar::persist {

std::optional<TurboQuantConfig> turboquant_config() {
  auto codec = util::env_string("QUELMAR_VECTOR_CODEC");
  // An unset codec variable means no TurboQuant file.
  if (!codec) return std::nullopt;
  TurboQuantConfig config;
  // "turboquant_ip" selects the inner-product form, "turboquant_mse" keeps the default, and any
  // other value disables TurboQuant.
  if (*codec == "turboquant_ip") {
    config.inner_product = true;
  } else if (*codec != "turboquant_mse") {
    return std::nullopt;
  }
  uint64_t bits = 3;
  if (auto text = util::env_string("QUELMAR_TURBOQUANT_BITS")) {
    auto parsed = util::parse_unsigned_decimal(*text);
    // A value that does not parse, or exceeds 255, falls back to 3. Example: "abc" or "1000" gives
    // 3.
    bits = (parsed && *parsed <= 255) ? *parsed : 3;
  }
  // Example: "9" is clamped to 4 and "0" to 2, so the bits are always 2, 3 or 4.
  config.bits = static_cast<uint8_t>(std::clamp<uint64_t>(bits, 2, 4));
  return config;
}

std::optional<std::vector<float>> stored_embedding(std::optional<std::vector<float>> embedding) {
  // A present but empty embedding is turned into none; an absent one stays absent.
  if (embedding && embedding->empty()) return std::nullopt;
  return embedding;
}

std::pair<uint64_t, uint64_t> columnar_id_bounds(const std::vector<storage::ColumnarDoc>& docs) {
  // (0, 0) is also what a single document with id 0 gives, so callers cannot tell the two apart by
  // this pair alone.
  if (docs.empty()) return {0, 0};
  // The comparison is on id only, and one pass finds both ends.
  auto [lo, hi] = std::minmax_element(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return {lo->id, hi->id};
}

std::vector<dense::IdVector> columnar_vector_pairs(const std::vector<storage::ColumnarDoc>& docs) {
  std::vector<dense::IdVector> pairs;
  for (const auto& d : docs)
    if (d.embedding && !d.embedding->empty()) pairs.emplace_back(d.id, *d.embedding);
  return pairs;
}

namespace {

std::optional<dense::VectorSnapshot> vector_snapshot_of(const std::vector<dense::IdVector>& pairs) {
  if (pairs.empty()) return std::nullopt;
  // The dimension is taken from the first pair, and a build that fails, for example on embeddings
  // of another length, yields none.
  auto snap = dense::VectorSnapshot::from_pairs(static_cast<uint32_t>(pairs.front().second.size()), pairs);
  if (!snap.is_ok()) return std::nullopt;
  return std::move(snap).value();
}

std::optional<dense::QuantVectorSnapshot> quant_snapshot_of(const std::vector<dense::IdVector>& pairs) {
  if (pairs.empty()) return std::nullopt;
  auto snap = dense::QuantVectorSnapshot::from_pairs(pairs);
  if (!snap.is_ok()) return std::nullopt;
  return std::move(snap).value();
}

std::optional<dense::TurboQuantSnapshot> turboquant_snapshot_of(const std::vector<dense::IdVector>& pairs,
                                                                const TurboQuantConfig& config) {
  if (pairs.empty()) return std::nullopt;
  // The seeds are derived from the pairs themselves, not from the config.
  const auto seeds = dense::turboquant::seeds_for(pairs);
  auto snap = dense::TurboQuantSnapshot::from_pairs(pairs, config.inner_product, config.bits, seeds.rotation_seed,
                                                    seeds.sign_seed);
  if (!snap.is_ok()) return std::nullopt;
  return std::move(snap).value();
}

}  // namespace

std::optional<dense::VectorSnapshot> snapshot_for_columnar_vectors(const std::vector<storage::ColumnarDoc>& docs) {
  return vector_snapshot_of(columnar_vector_pairs(docs));
}

std::optional<dense::QuantVectorSnapshot> snapshot_for_columnar_quant(const std::vector<storage::ColumnarDoc>& docs) {
  return quant_snapshot_of(columnar_vector_pairs(docs));
}

std::optional<dense::TurboQuantSnapshot> snapshot_for_columnar_turboquant(
    const std::vector<storage::ColumnarDoc>& docs, bool inner_product, uint8_t bits) {
  return turboquant_snapshot_of(columnar_vector_pairs(docs), TurboQuantConfig{inner_product, bits});
}

sparse::Bm25Snapshot bm25_snapshot_for_columnar(const std::vector<storage::ColumnarDoc>& docs,
                                                sparse::TokenizerKind kind) {
  // Ids and texts are read straight from each document through the two accessors, with the table's
  // tokenizer.
  return sparse::Bm25Snapshot::from_documents(
      docs, [](const storage::ColumnarDoc& d) { return d.id; },
      [](const storage::ColumnarDoc& d) -> std::string_view { return d.text; }, kind);
}

util::Status save_segment_bm25_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                       const sparse::Bm25Snapshot& snapshot) {
  // The QBM3 file is written first and a failure returns here, so a lexicon is never written
  // without its QBM3 file.
  QM_RETURN_IF_ERROR(sparse::write_qbm3_file(segment_bm25_bin_path(db, table, segment), snapshot));
  // The lexicon holds exactly the terms of the snapshot's postings, which is what route building
  // reads back.
  return sparse::write_lexicon_file(segment_bm25_lex_path(db, table, segment),
                                    sparse::terms_from_posting_keys(snapshot.postings));
}

util::Status save_segment_vector_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                         const dense::VectorSnapshot& snapshot) {
  return dense::vector_snapshot::write_snapshot_file(segment_vectors_bin_path(db, table, segment), snapshot);
}

util::Status save_segment_quant_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                        const dense::QuantVectorSnapshot& snapshot) {
  return dense::quant::write_snapshot_file(segment_quant_bin_path(db, table, segment), snapshot);
}

util::Status save_segment_turboquant_sidecar(std::string_view db, std::string_view table, std::string_view segment,
                                             const dense::TurboQuantSnapshot& snapshot) {
  return dense::turboquant::write_snapshot_file(segment_turboquant_bin_path(db, table, segment), snapshot);
}

util::Status write_segment_dense_sidecars(std::string_view db, std::string_view table, std::string_view segment,
                                          const std::vector<storage::ColumnarDoc>& docs, DenseSidecarWrite how) {
  const auto pairs = columnar_vector_pairs(docs);
  // With no embeddings nothing is written, even with overwrite set, and any existing dense files
  // are left in place.
  if (pairs.empty()) return util::Status::ok();
  // With overwrite off, a file that already exists is kept and its snapshot is not even built.
  auto wanted = [&](const std::string& path) { return how.overwrite || !util::path_exists(path); };
  if (wanted(segment_vectors_bin_path(db, table, segment))) {
    // A snapshot that cannot be built skips its file without an error; only a failed write is
    // returned.
    if (auto snap = vector_snapshot_of(pairs)) QM_RETURN_IF_ERROR(save_segment_vector_sidecar(db, table, segment, *snap));
  }
  if (wanted(segment_quant_bin_path(db, table, segment))) {
    if (auto snap = quant_snapshot_of(pairs)) QM_RETURN_IF_ERROR(save_segment_quant_sidecar(db, table, segment, *snap));
  }
  // The codec configuration is checked before the file system, so without it the TurboQuant path
  // is never looked up.
  if (auto config = turboquant_config(); config && wanted(segment_turboquant_bin_path(db, table, segment))) {
    if (auto snap = turboquant_snapshot_of(pairs, *config))
      QM_RETURN_IF_ERROR(save_segment_turboquant_sidecar(db, table, segment, *snap));
  }
  return util::Status::ok();
}

std::vector<std::string> segment_sidecar_paths(std::string_view db, std::string_view table, std::string_view segment) {
  return storage::segment_sidecar_paths(db, table, segment);
}

util::Status remove_segment_sidecars(std::string_view db, std::string_view table, std::string_view segment) {
  // Removal stops at the first failure, leaving the later sidecars in place.
  for (const auto& path : segment_sidecar_paths(db, table, segment)) QM_RETURN_IF_ERROR(util::remove_file(path));
  return util::Status::ok();
}

}  // namespace quelmar::persist
