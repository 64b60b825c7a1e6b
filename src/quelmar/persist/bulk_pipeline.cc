#include "quelmar/persist/bulk_pipeline.h"

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>

#include "quelmar/persist/segment_sidecars.h"
#include "quelmar/persist/table_flush.h"
#include "quelmar/persist/table_manifest.h"
#include "quelmar/storage/manifest.h"
#include "quelmar/util/files.h"
#include "quelmar/util/interrupt.h"

namespace quelmar::persist {

namespace {

constexpr size_t kNoFailure = std::numeric_limits<size_t>::max();

// One batch on its way through the pipeline.
struct Piece {
  size_t index = 0;
  const storage::ArrowBatch* batch = nullptr;
  uint64_t first_id = 0;
  std::string name;  // empty: the batch keeps no row and writes nothing
  std::vector<storage::ColumnarDoc> docs;
  bool wrote_files = false;
  bool commit_tried = false;
  bool committed = false;
  util::Status status = util::Status::ok();
};

// A bulk load's flags, except that the BM25 sidecar is written with the segment: the texts are at hand
// here, on a pool thread, instead of being read back from the segment when the load finishes (whose
// incremental build then finds the sidecar current).
core::IngestFlags piece_flags() {
  core::IngestFlags flags = core::IngestFlags::all_set();
  flags.skip_bm25 = false;
  return flags;
}

util::Status write_piece(std::string_view db, std::string_view table, const storage::TableManifestFile& settings,
                         const core::IngestFlags& flags, Piece& p) {
  QM_ASSIGN_OR_RETURN(p.docs, storage::record_batch_to_columnar(*p.batch, p.first_id));
  // Rows go to the file sorted by id (explicit ids may come in any order).
  const auto by_id = [](const storage::ColumnarDoc& a, const storage::ColumnarDoc& b) { return a.id < b.id; };
  if (!std::is_sorted(p.docs.begin(), p.docs.end(), by_id)) std::stable_sort(p.docs.begin(), p.docs.end(), by_id);
  p.wrote_files = true;  // from here on a failure may leave part of the files
  return detail::write_segment_files(db, table, p.name, settings, p.docs, flags, detail::FlushStep::DenseSidecars,
                                     detail::Bm25Sidecar::BestEffort);
}

// Files of a batch that will not be committed: no log record names them, so nothing would ever read
// them, but they must not linger under a name the next flush takes (it would overwrite them anyway).
void remove_piece_files(std::string_view db, std::string_view table, const Piece& p) {
  if (!p.wrote_files || p.name.empty()) return;
  (void)util::remove_file(segment_path(db, table, p.name));
  (void)remove_segment_sidecars(db, table, p.name);
}

}  // namespace

BulkLoadOutcome write_bulk_batches(std::string_view db, std::string_view table,
                                   const std::vector<storage::ArrowBatch>& batches, const BulkBatchHooks& hooks,
                                   size_t threads) {
  BulkLoadOutcome out;
  if (auto st = check_table_name(table); !st.is_ok()) {
    out.error = st;
    return out;
  }
  auto loaded = load_manifest_or_new(db, table);
  if (!loaded.is_ok()) {
    out.error = util::Status::error(loaded.message());
    return out;
  }
  // Nothing else writes the manifest while the load runs: the commits update this copy and save it.
  storage::TableManifestFile manifest = std::move(loaded).value();
  const storage::TableManifestFile settings = manifest;
  std::vector<std::string> names = manifest.segments;
  const core::IngestFlags flags = piece_flags();
  threads = std::max<size_t>(threads, 1);

  std::vector<std::unique_ptr<Piece>> pieces;
  size_t next_batch = 0;
  std::atomic<size_t> first_failed{kNoFailure};
  const auto fail_at = [&first_failed](size_t i) {
    size_t seen = first_failed.load();
    while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
    }
  };
  bool stopped = false;  // the commit stage met a failure: nothing after it commits

  // In batch order: what the batch yields, its first id and its segment name.
  const auto start_piece = [&](tbb::flow_control& fc) -> Piece* {
    while (next_batch < batches.size() && batches[next_batch].num_rows() == 0) ++next_batch;
    if (next_batch == batches.size() || first_failed.load() != kNoFailure) {
      fc.stop();
      return nullptr;
    }
    auto piece = std::make_unique<Piece>();
    Piece& p = *piece;
    p.index = next_batch;
    p.batch = &batches[next_batch];
    ++next_batch;
    p.status = [&]() -> util::Status {
      if (util::interrupt_requested()) return util::interrupted_error();
      QM_ASSIGN_OR_RETURN(const storage::BulkBatchPlan plan, storage::plan_bulk_batch(*p.batch));
      QM_ASSIGN_OR_RETURN(p.first_id, hooks.first_id(p.index, plan));
      if (plan.kept > 0) {
        p.name = storage::next_segment_name(names);
        names.push_back(p.name);
      }
      return util::Status::ok();
    }();
    if (!p.status.is_ok()) fail_at(p.index);
    pieces.push_back(std::move(piece));
    return &p;
  };

  // Any number at once: convert, sort, write the segment and its BM25 sidecar.
  const auto write_stage = [&](Piece* p) -> Piece* {
    // A batch after one that failed will not be committed; its work is skipped.
    if (p->status.is_ok() && !p->name.empty() && first_failed.load() > p->index) {
      p->status = write_piece(db, table, settings, flags, *p);
      if (!p->status.is_ok()) fail_at(p->index);
    }
    return p;
  };

  // In batch order: the log record and the manifest entry.
  const auto commit_stage = [&](Piece* p) {
    if (!stopped && p->status.is_ok()) {
      if (!p->name.empty()) {
        p->commit_tried = true;
        p->status = detail::commit_segment(db, table, manifest, p->name, p->docs, p->first_id, flags);
      }
      if (p->status.is_ok()) {
        p->committed = true;
        out.written += p->docs.size();
        if (hooks.committed) hooks.committed(p->index, p->docs.size());
      } else {
        fail_at(p->index);
      }
    }
    if (!p->committed) {
      if (!stopped) out.error = p->status;
      stopped = true;
      // A failed commit may have logged the segment, which the next load's replay then lists: like a
      // failed one-batch flush, its files stay.
      if (!p->commit_tried) remove_piece_files(db, table, *p);
    }
    p->docs = {};
  };

  try {
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] {
      tbb::parallel_pipeline(2 * threads,
                             tbb::make_filter<void, Piece*>(tbb::filter_mode::serial_in_order, start_piece) &
                                 tbb::make_filter<Piece*, Piece*>(tbb::filter_mode::parallel, write_stage) &
                                 tbb::make_filter<Piece*, void>(tbb::filter_mode::serial_in_order, commit_stage));
    });
  } catch (const std::exception& e) {
    if (out.error.is_ok()) out.error = util::Status::error(e.what());
    for (const auto& p : pieces)
      if (!p->committed && !p->commit_tried) remove_piece_files(db, table, *p);
  }
  return out;
}

}  // namespace quelmar::persist
