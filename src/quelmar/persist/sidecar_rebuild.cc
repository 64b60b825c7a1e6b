#include "quelmar/persist/sidecar_rebuild.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <exception>
#include <optional>
#include <variant>

#include "quelmar/persist/build_status.h"
#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/sidecar_paths.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/persist/table_settings.h"
#include "quelmar/storage/segment_bm25.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"
#include "quelmar/util/work_progress.h"

namespace quelmar::persist {

namespace {

// What one segment's job yields: nothing (file missing), its record, or an error.
using JobResult = std::variant<std::monostate, SegmentBuildRecord, util::Error>;

struct RebuildJob {
  std::string_view db;
  std::string_view table;
  bool sparse;
  bool dense;
  bool incremental;
  const IndexBuildManifest& build_manifest;
  sparse::TokenizerKind tokenizer;

  // Only segments whose rows carry embeddings have them; the TurboQuant file only when configured.
  bool dense_sidecars_present(const std::string& name) const {
    return util::path_exists(segment_vectors_bin_path(db, table, name)) &&
           util::path_exists(segment_quant_bin_path(db, table, name)) &&
           (!turboquant_config() || util::path_exists(segment_turboquant_bin_path(db, table, name)));
  }

  util::Result<std::optional<SegmentBuildRecord>> run(const std::string& name) const {
    // Segments are the batches of a rebuild: an interrupt stops it before the next one.
    if (util::interrupt_requested()) return util::interrupted_error();
    const std::string path = segment_path(db, table, name);
    if (!util::path_exists(path)) return std::optional<SegmentBuildRecord>{};
    // A current BM25 sidecar (a bulk load writes it with the segment) spares only the BM25 build: the
    // dense sidecars are written all the same where they are missing.
    const bool build_sparse =
        sparse && !(incremental && segment_sparse_up_to_date(db, table, name, path, build_manifest));
    if (build_sparse && !dense) {
      // BM25 only: stream (id, text) rows instead of materializing documents.
      QM_ASSIGN_OR_RETURN(auto snapshot, storage::bm25_snapshot_from_segment(path, tokenizer));
      QM_RETURN_IF_ERROR(save_segment_bm25_sidecar(db, table, name, snapshot));
    } else if (build_sparse || (dense && !dense_sidecars_present(name))) {
      QM_ASSIGN_OR_RETURN(std::vector<storage::ColumnarDoc> docs, storage::read_segment(path));
      if (build_sparse) {
        QM_RETURN_IF_ERROR(save_segment_bm25_sidecar(db, table, name, bm25_snapshot_for_columnar(docs, tokenizer)));
      }
      if (dense) {
        QM_RETURN_IF_ERROR(write_segment_dense_sidecars(db, table, name, docs, DenseSidecarWrite{.overwrite = false}));
      }
    }
    return std::optional<SegmentBuildRecord>(SegmentBuildRecord{name, sparse, parquet_mtime_secs(path)});
  }
};

}  // namespace

util::Status rebuild_segment_sidecars_with_progress(std::string_view db, std::string_view table, bool sparse,
                                                    bool dense, bool incremental, bool progress,
                                                    bool mark_ready) {
  if (!sparse && !dense) return util::Status::ok();
  QM_ASSIGN_OR_RETURN(auto manifest, load_manifest_if_present(db, table));
  if (!manifest) return util::Status::ok();
  IndexBuildManifest build_manifest = read_build_manifest(db, table);
  const auto& segments = manifest->segments;
  const uint32_t total = static_cast<uint32_t>(segments.size());
  if (progress) (void)mark_index_building(db, table, IndexBuildPhase::SegmentBm25, 0, total);

  const RebuildJob job{db, table, sparse, dense, incremental, build_manifest, manifest->tokenizer};
  std::vector<JobResult> results(segments.size());
  std::atomic<uint32_t> finished{0};
  try {
    tbb::task_arena arena(static_cast<int>(ingest_thread_count()));
    arena.execute([&] {
      tbb::parallel_for(size_t{0}, segments.size(), [&](size_t i) {
        auto outcome = job.run(segments[i]);
        if (!outcome.is_ok()) {
          results[i] = util::Error(outcome.detail());
          return;
        }
        util::advance_step(1);
        if (!outcome->has_value()) return;
        results[i] = std::move(**outcome);
        const uint32_t done = finished.fetch_add(1) + 1;
        // Status writes are best-effort; each carries this job's count.
        if (progress) (void)mark_index_building(db, table, IndexBuildPhase::SegmentBm25, done, total);
      });
    });
  } catch (const std::exception& e) {
    return util::Status::error(e.what());
  }

  for (const auto& r : results)
    if (const auto* e = std::get_if<util::Error>(&r)) return *e;
  for (auto& r : results)
    if (auto* rec = std::get_if<SegmentBuildRecord>(&r)) build_manifest.upsert(std::move(*rec));
  QM_RETURN_IF_ERROR(write_build_manifest(db, table, build_manifest));
  if (progress && mark_ready) QM_RETURN_IF_ERROR(mark_index_ready(db, table));
  return util::Status::ok();
}

}  // namespace quelmar::persist
