/*
 * Merges a table's segment files and commits the result. `should_compact_tiered` decides whether
 * an automatic run is due and `pick_merge_candidates` groups segments by tier into scored merges.
 * `compact_table_segments` streams each group through `merge_segments_streaming`, which
 * interleaves the sources' batches by id, drops tombstoned rows and writes one new segment. The
 * order of the commit matters: merged files are written first, then the manifest is saved, then
 * the merged-away files are removed, and only then is the tombstone file rewritten. The batch
 * helpers at the end cast, filter and measure Arrow batches for the merge.
 */
#include "quelmar/storage/compaction.h"

#include <arrow/compute/api.h>

#include <algorithm>
#include <limits>

#include "quelmar/storage/compaction_arrow.h"
#include "quelmar/storage/layout.h"
#include "quelmar/storage/segment_arrow.h"
#include "quelmar/storage/tombstones.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"

namespace quelmar::storage {
namespace {

using util::Result;
using util::Status;

// Caps a tier's upper bound (512 MiB) when its midpoint is computed, so that a very large top-tier
// bound does not swamp the size term of the score.
constexpr double kTierMidpointCap = 536870912.0;

// The fallback is used when `env_unsigned` yields nothing, and also for a zero value when
// `zero_is_invalid` is set.
uint64_t env_policy_value(const char* name, uint64_t fallback, bool zero_is_invalid = false) {
  auto v = util::env_unsigned(name);
  if (!v || (zero_is_invalid && *v == 0)) return fallback;
  return *v;
}

// Tier N spans from the previous tier's limit up to its own. Every tier above 2 shares the bounds
// [tier2_bytes, tier3_bytes].
std::pair<uint64_t, uint64_t> tier_bounds(const CompactPolicy& p, uint8_t tier) {
  switch (tier) {
    case 0:
      return {0, p.tier0_bytes};
    case 1:
      return {p.tier0_bytes, p.tier1_bytes};
    case 2:
      return {p.tier1_bytes, p.tier2_bytes};
    default:
      return {p.tier2_bytes, p.tier3_bytes};
  }
}

// Records sorted by creation time; equal times keep manifest order.
std::vector<const SegmentMeta*> by_creation(std::vector<const SegmentMeta*> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->created_at < b->created_at; });
  return records;
}

// One open source of a merge: its batch stream and the unconsumed part of its current batch.
struct MergeSource {
  SegmentBatchIterator batches;
  std::shared_ptr<arrow::RecordBatch> current;
  // Stays at the maximum while there is no current batch or no readable id, so this source never
  // beats one that has rows.
  uint64_t min_id = std::numeric_limits<uint64_t>::max();

  // Skips empty batches, so `current` is null only when the stream is exhausted, and the merge
  // treats a null `current` as a finished source.
  Status advance() {
    for (;;) {
      QM_ASSIGN_OR_RETURN(current, batches.next());
      if (!current || current->num_rows() > 0) break;
    }
    return refresh();
  }
  // Checks that the id column exists and is UINT64, which makes the unchecked cast to UInt64Array
  // in the merge valid.
  Status refresh() {
    min_id = std::numeric_limits<uint64_t>::max();
    if (!current) return Status::ok();
    auto col = current->GetColumnByName("id");
    if (!col) return Status::error("missing id column");
    if (col->type_id() != arrow::Type::UINT64) return Status::error("id type");
    min_id = batch_min_id(*current).value_or(std::numeric_limits<uint64_t>::max());
    return Status::ok();
  }
};

struct MergeOutput {
  uint64_t rows = 0;
  // Tombstoned ids whose rows this merge left out.
  TombstoneSet dropped;
  // Both stay unset when no row survives the tombstone filter.
  std::optional<uint64_t> min_id;
  std::optional<uint64_t> max_id;
};

// Each round picks the active source with the smallest min_id (the first one on ties) and writes
// the prefix of its batch below every other source's min_id. For example, if A holds [1,2,5] and B
// has min_id 4, the cut is 2 and rows 1 and 2 are written. A then holds [5], so B is picked next
// with bound 5. The prefix scan stops at the first id at or above the bound, so it relies on ids
// being ascending within a batch.
Result<MergeOutput> merge_segments_streaming(std::vector<MergeSource>& sources, const TombstoneSet& deleted,
                                             const std::shared_ptr<arrow::Schema>& schema, SegmentWriter& writer) {
  if (sources.empty()) return util::err("merge_segments_streaming: no source segments");
  MergeOutput out;
  for (;;) {
    size_t pick = sources.size();
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i].current) continue;
      if (pick == sources.size() || sources[i].min_id < sources[pick].min_id) pick = i;
    }
    if (pick == sources.size()) break;
    MergeSource& src = sources[pick];
    std::optional<uint64_t> bound;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (i == pick || !sources[i].current) continue;
      bound = bound ? std::min(*bound, sources[i].min_id) : sources[i].min_id;
    }
    const auto& ids = static_cast<const arrow::UInt64Array&>(*src.current->GetColumnByName("id"));
    // With no other active source there is no bound, and the whole batch is taken.
    int64_t cut = ids.length();
    if (bound) {
      cut = 0;
      while (cut < ids.length() && ids.Value(cut) < *bound) ++cut;
      // Equal ids in two sources (or an unsorted source) must still make progress: take the rows equal
      // to the bound too, and at least one row.
      if (cut == 0) {
        while (cut < ids.length() && ids.Value(cut) == *bound) ++cut;
        cut = std::max<int64_t>(cut, 1);
      }
    }
    // The slice is taken before the source moves on, because `advance` or the re-slice replaces
    // `current`.
    std::shared_ptr<arrow::RecordBatch> slice = src.current->Slice(0, cut);
    if (cut == src.current->num_rows()) {
      QM_RETURN_IF_ERROR(src.advance());
    } else {
      src.current = src.current->Slice(cut);
      QM_RETURN_IF_ERROR(src.refresh());
    }
    // A missing result means no row was deleted, and the unfiltered slice is kept.
    QM_ASSIGN_OR_RETURN(auto filtered, filter_batch_by_deleted(slice, deleted, &out.dropped));
    if (filtered) slice = *filtered;
    // A fully deleted slice writes nothing, but the source has already moved past it, so the loop
    // still progresses.
    if (slice->num_rows() == 0) continue;
    if (auto lo = batch_min_id(*slice)) out.min_id = out.min_id ? std::min(*out.min_id, *lo) : *lo;
    if (auto hi = batch_max_id(*slice)) out.max_id = out.max_id ? std::max(*out.max_id, *hi) : *hi;
    // Sources may store a column under another type than the table schema, so each batch is cast
    // before it is written.
    QM_ASSIGN_OR_RETURN(auto canonical, cast_batch_to_canonical(slice, schema));
    QM_RETURN_IF_ERROR(writer.write(*canonical));
    out.rows += static_cast<uint64_t>(slice->num_rows());
  }
  return out;
}

}  // namespace

// A zero for tier_threshold or batch_size falls back to the default. The other settings accept
// zero, and tier3_bytes is not read from the environment.
CompactPolicy CompactPolicy::from_env() {
  CompactPolicy p;
  p.max_segments = env_policy_value("QUELMAR_COMPACT_MAX_SEGMENTS", p.max_segments);
  p.min_merge = env_policy_value("QUELMAR_COMPACT_MIN_MERGE", p.min_merge);
  p.small_bytes = env_policy_value("QUELMAR_COMPACT_SMALL_BYTES", p.small_bytes);
  p.tier_threshold = env_policy_value("QUELMAR_COMPACT_TIER_THRESHOLD", p.tier_threshold, true);
  p.tier0_bytes = env_policy_value("QUELMAR_COMPACT_TIER0_BYTES", p.tier0_bytes);
  p.tier1_bytes = env_policy_value("QUELMAR_COMPACT_TIER1_BYTES", p.tier1_bytes);
  p.tier2_bytes = env_policy_value("QUELMAR_COMPACT_TIER2_BYTES", p.tier2_bytes);
  p.batch_size = env_policy_value("QUELMAR_COMPACT_BATCH_SIZE", p.batch_size, true);
  return p;
}

// Upper bounds are exclusive: a file of exactly tier0_bytes falls into tier 1.
uint8_t CompactPolicy::size_tier(uint64_t bytes) const {
  if (bytes < tier0_bytes) return 0;
  if (bytes < tier1_bytes) return 1;
  if (bytes < tier2_bytes) return 2;
  return 3;
}

// An unreadable size counts as 0 bytes, which places the file in the lowest tier.
uint64_t segment_size(const std::string& segments_dir, std::string_view name) {
  auto size = util::file_size(util::join_path(segments_dir, name));
  return size.is_ok() ? *size : 0;
}

// A run is due when any single tier holds tier_threshold segments, or when the table holds
// max_segments segments or more in total.
bool should_compact_tiered(const TableManifestFile& manifest, const std::string& /*segments_dir*/,
                           const CompactPolicy& policy) {
  if (manifest.segments.size() <= 1) return false;
  for (uint8_t tier = 0; tier <= 3; ++tier) {
    const auto count = static_cast<uint64_t>(std::count_if(manifest.segment_meta.begin(), manifest.segment_meta.end(),
                                                           [&](const SegmentMeta& m) { return m.tier == tier; }));
    if (count >= policy.tier_threshold) return true;
  }
  return manifest.segment_meta.size() >= policy.max_segments;
}

// Full mode returns one candidate holding every segment, with the highest possible score.
// Otherwise each tier's segments, oldest first, are cut into consecutive chunks of tier_threshold,
// and any remainder shorter than a chunk is left alone. The score is the mean of
// midpoint/byte_size, plus the mean deleted fraction, plus (4 − tier). For example, four tier-1
// segments each at the midpoint size with no deletes score 1 + 0 + 3 = 4. Smaller files and lower
// tiers therefore come first.
std::vector<MergeCandidate> pick_merge_candidates(const TableManifestFile& manifest, const std::string& /*segments_dir*/,
                                                  const CompactPolicy& policy, CompactMode mode) {
  std::vector<MergeCandidate> out;
  if (manifest.segments.size() < 2) return out;
  if (mode == CompactMode::Full) {
    out.push_back(MergeCandidate{manifest.segments, 0, 3, std::numeric_limits<double>::max()});
    return out;
  }
  // Keeps the chunk at one or more, so a zero threshold cannot stall the loop.
  const uint64_t chunk = std::max<uint64_t>(policy.tier_threshold, 1);
  for (uint8_t tier = 0; tier <= 3; ++tier) {
    std::vector<const SegmentMeta*> records;
    for (const SegmentMeta& m : manifest.segment_meta)
      if (m.tier == tier) records.push_back(&m);
    records = by_creation(std::move(records));
    const auto [lower, upper] = tier_bounds(policy, tier);
    const double midpoint = (static_cast<double>(lower) + std::min(static_cast<double>(upper), kTierMidpointCap)) / 2.0;
    for (size_t start = 0; start + chunk <= records.size(); start += chunk) {
      MergeCandidate c;
      c.source_tier = tier;
      // Tier 3 merges stay in tier 3.
      c.target_tier = static_cast<uint8_t>(std::min(tier + 1, 3));
      double size_sum = 0;
      double deleted_sum = 0;
      for (size_t i = start; i < start + chunk; ++i) {
        const SegmentMeta& m = *records[i];
        c.sources.push_back(m.file);
        size_sum += midpoint / static_cast<double>(std::max<uint64_t>(m.byte_size, 1));
        deleted_sum += m.row_count == 0 ? 0.0 : static_cast<double>(m.deleted_count) / static_cast<double>(m.row_count);
      }
      const double n = static_cast<double>(chunk);
      c.score = size_sum / n + deleted_sum / n + static_cast<double>(4 - std::min<int>(tier, 3));
      out.push_back(std::move(c));
    }
  }
  // Highest score first; the stable sort keeps tier order, then creation order, for equal scores.
  std::stable_sort(out.begin(), out.end(), [](const MergeCandidate& a, const MergeCandidate& b) { return a.score > b.score; });
  // Automatic fallback when no tier fills a chunk but the segment count has reached max_segments.
  // It merges the oldest min_merge segments (at least 2) across tiers into one tier above the
  // highest source tier.
  if (mode == CompactMode::Automatic && out.empty() && manifest.segment_meta.size() >= policy.max_segments) {
    std::vector<const SegmentMeta*> records;
    for (const SegmentMeta& m : manifest.segment_meta) records.push_back(&m);
    records = by_creation(std::move(records));
    const size_t width = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(policy.min_merge, 2), records.size()));
    if (width >= 2) {
      MergeCandidate c;
      uint8_t highest = 0;
      for (size_t i = 0; i < width; ++i) {
        c.sources.push_back(records[i]->file);
        highest = std::max(highest, records[i]->tier);
      }
      c.source_tier = highest;
      c.target_tier = static_cast<uint8_t>(std::min(highest + 1, 3));
      c.score = 0.1;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// A table without a manifest yields an empty report. Candidate groups never share a segment (the
// tiered chunks are disjoint, and Full and the fallback produce one group each), so each source is
// removed from the manifest once.
Result<CompactReport> compact_table_segments(std::string_view db, std::string_view table, const CompactPolicy& policy,
                                             CompactMode mode) {
  CompactReport report;
  const std::string manifest_path = TableManifestFile::path_for_table(db, table);
  if (!util::path_exists(manifest_path)) return report;
  QM_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(manifest_path));
  const std::string segments_dir = TableManifestFile::segments_dir(db, table);
  report.segments_before = report.segments_after = manifest.segments.size();
  if (manifest.segments.size() < 2) return report;
  if (mode == CompactMode::Automatic && !should_compact_tiered(manifest, segments_dir, policy)) return report;
  const std::vector<MergeCandidate> candidates = pick_merge_candidates(manifest, segments_dir, policy, mode);
  if (candidates.empty()) return report;

  // Every segment merged in this run gets the same creation time.
  const uint64_t now = unix_now_secs();
  QM_ASSIGN_OR_RETURN(TombstoneSet tombstones, read_tombstones(db, table));
  TombstoneSet purged;
  const auto schema = table_doc_schema(manifest.column_types);
  const uint64_t batch_size = std::max<uint64_t>(policy.batch_size, 1);

  // Merged files are written before the manifest lists them: when any merge fails, none of them is kept.
  std::vector<std::string> written;
  // Merges run in score order. Each one updates the in-memory manifest, so `next_segment_name`
  // gives every merge a distinct name. Nothing reaches the on-disk manifest until the save below.
  auto merge_all = [&]() -> util::Status {
    for (const MergeCandidate& c : candidates) {
      if (c.sources.size() < 2) continue;
      for (const std::string& s : c.sources) {
        // All sources are checked before anything is written for this merge.
        if (!util::path_exists(util::join_path(segments_dir, s))) return util::err("missing segment file " + s);
      }
      const std::string name = next_segment_name(manifest.segments);
      const std::string out_path = util::join_path(segments_dir, name);
      // An interrupted earlier write may have left sidecars under this unlisted name; they describe other
      // documents and, written in the same second as the merged file, would pass for its own.
      for (const std::string& sidecar : segment_sidecar_paths(db, table, name)) QM_RETURN_IF_ERROR(util::remove_file(sidecar));


      // A source that cannot be read fails the merge: dropping it would lose its rows once it is deleted.
      std::vector<MergeSource> sources;
      for (const std::string& s : c.sources) {
        QM_ASSIGN_OR_RETURN(SegmentBatchIterator it, iter_segment_batches(util::join_path(segments_dir, s), batch_size));
        sources.push_back(MergeSource{std::move(it), nullptr});
        QM_RETURN_IF_ERROR(sources.back().advance());
      }
      // The path is recorded before the writer creates the file, so a file left half-created by a
      // failed merge is removed as well.
      written.push_back(out_path);
      QM_ASSIGN_OR_RETURN(SegmentWriter writer, SegmentWriter::create(out_path, schema, manifest.compression));
      QM_ASSIGN_OR_RETURN(MergeOutput merged, merge_segments_streaming(sources, tombstones, schema, writer));
      QM_RETURN_IF_ERROR(writer.close());
      const uint64_t byte_size = segment_size(segments_dir, name);

      SegmentMeta meta;
      meta.file = name;
      // The generation is taken after earlier merges changed the manifest, so it reflects them.
      meta.generation = manifest.next_generation();
      // The segment lands in at least the candidate's target tier, and in a higher one if its size
      // calls for it.
      meta.tier = std::max(policy.size_tier(byte_size), c.target_tier);
      meta.min_id = merged.min_id.value_or(0);
      meta.max_id = merged.max_id.value_or(0);
      meta.created_at = now;
      meta.byte_size = byte_size;
      meta.row_count = merged.rows;
      meta.deleted_count = 0;
      // The sources leave only the in-memory manifest here; their files remain until the new
      // manifest is saved.
      for (const std::string& s : c.sources) {
        manifest.remove_segment(s);
        report.removed.push_back(s);
      }
      if (merged.rows == 0) {
        // Every row was deleted (upserts replace whole segments' worth of rows): an empty segment would
        // have no id range, so none is listed and its file goes.
        QM_RETURN_IF_ERROR(util::remove_file(out_path));
      } else {
        manifest.push_segment_meta(meta);
        report.added.push_back(name);
        report.added_with_tiers.emplace_back(name, meta.tier);
      }
      report.merges += 1;
      // Only the ids whose rows were dropped leave the tombstones: an id of the sources' span whose row
      // sits in a segment outside this merge must stay deleted.
      purged.insert(merged.dropped.begin(), merged.dropped.end());
    }
    return util::Status::ok();
  };
  // On failure the in-memory manifest is dropped unsaved, so only the newly written files need
  // removing.
  if (util::Status st = merge_all(); !st.is_ok()) {
    for (const std::string& path : written) (void)util::remove_file(path);  // the merge's own error is reported
    return st;
  }

  // The range test is conservative: an id stays tombstoned whenever any untouched segment's
  // [min_id, max_id] spans it. For example, id 7 dropped here stays deleted if an unmerged segment
  // covers [5, 10]. New segments are skipped because their rows were already filtered.
  for (uint64_t id : purged) {
    // A row of the same id that an older fault left in an unmerged segment stays hidden.
    const bool elsewhere = std::any_of(manifest.segment_meta.begin(), manifest.segment_meta.end(), [&](const SegmentMeta& m) {
      return m.min_id <= id && id <= m.max_id &&
             std::find(report.added.begin(), report.added.end(), m.file) == report.added.end();
    });
    if (!elsewhere) {
      tombstones.erase(id);
      report.purged.push_back(id);
    }
  }
  // The count may fall before the file shrinks (a crash between keeps the larger file, which still
  // reads), never the other way round.
  manifest.tombstone_count = tombstones.size();
  if (util::Status st = manifest.save(manifest_path); !st.is_ok()) {
    // Unless the new manifest reached the disk after all (a failure after its rename), the merged files
    // are listed nowhere.
    auto on_disk = TableManifestFile::load(manifest_path);
    for (const std::string& name : report.added) {
      if (on_disk.is_ok() && std::find(on_disk->segments.begin(), on_disk->segments.end(), name) != on_disk->segments.end())
        continue;
      (void)util::remove_file(util::join_path(segments_dir, name));
    }
    return st;
  }
  // The count is taken only after a successful save, so a failed save leaves the report's "after"
  // equal to "before".
  report.segments_after = manifest.segments.size();

  // The merged-away files go only now that no saved manifest lists them. A file that cannot be removed
  // is an orphan that no reader looks at; the merge itself has committed.
  for (const std::string& s : report.removed) (void)util::remove_file(util::join_path(segments_dir, s));

  // The tombstone file changes only when ids were purged. An emptied set removes the file, and
  // write errors are ignored because the manifest has already committed.
  if (!report.purged.empty()) {
    if (tombstones.empty()) {
      (void)util::remove_file(tombstones_path(db, table));
    } else {
      (void)save_tombstones(db, table, tombstones);
    }
  }
  return report;
}

// ---- batch helpers ----

Result<std::shared_ptr<arrow::RecordBatch>> cast_batch_to_canonical(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                    const std::shared_ptr<arrow::Schema>& schema) {
  // Output columns follow the schema's order, and batch columns the schema does not name are
  // dropped. Columns are matched by name, the first match winning, and cast only when their type
  // differs.
  arrow::ArrayVector columns;
  const auto& names = batch->schema()->fields();
  for (const auto& field : schema->fields()) {
    std::shared_ptr<arrow::Array> col;
    for (int i = 0; i < batch->num_columns(); ++i) {
      if (names[static_cast<size_t>(i)]->name() == field->name()) {
        col = batch->column(i);
        break;
      }
    }
    if (!col) return util::err("merge: source batch missing column '" + field->name() + "'");
    if (!col->type()->Equals(*field->type())) {
      auto cast = arrow::compute::Cast(*col, field->type());
      if (!cast.ok()) return util::err("merge: cast column '" + field->name() + "': " + arrow_error(cast.status()));
      col = *cast;
    }
    columns.push_back(std::move(col));
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

// An empty optional means "unchanged" and is returned when there are no tombstones, when the batch
// has no UINT64 id column, or when no row is deleted. Ids of the deleted rows are added to
// `dropped` when it is given.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> filter_batch_by_deleted(
    const std::shared_ptr<arrow::RecordBatch>& batch, const TombstoneSet& deleted, TombstoneSet* dropped) {
  using Out = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  if (deleted.empty()) return Out{};
  auto col = batch->GetColumnByName("id");
  if (!col || col->type_id() != arrow::Type::UINT64) return Out{};
  const auto& ids = static_cast<const arrow::UInt64Array&>(*col);
  arrow::BooleanBuilder keep;
  if (auto st = keep.Reserve(ids.length()); !st.ok()) return util::err(arrow_error(st));
  bool any_deleted = false;
  for (int64_t r = 0; r < ids.length(); ++r) {
    const bool del = deleted.contains(ids.Value(r));
    any_deleted |= del;
    if (del && dropped != nullptr) dropped->insert(ids.Value(r));
    // The unchecked append is valid because `Reserve` sized the builder for every row.
    keep.UnsafeAppend(!del);
  }
  if (!any_deleted) return Out{};
  std::shared_ptr<arrow::Array> mask;
  if (auto st = keep.Finish(&mask); !st.ok()) return util::err(arrow_error(st));
  auto filtered = arrow::compute::Filter(batch, mask);
  if (!filtered.ok()) return util::err(arrow_error(filtered.status()));
  return Out{filtered->record_batch()};
}

// A full scan that assumes no ordering. It returns nothing for a missing, non-UINT64 or empty id
// column.
std::optional<uint64_t> batch_min_id(const arrow::RecordBatch& batch) {
  auto col = batch.GetColumnByName("id");
  if (!col || col->type_id() != arrow::Type::UINT64 || col->length() == 0) return std::nullopt;
  const auto& ids = static_cast<const arrow::UInt64Array&>(*col);
  uint64_t v = ids.Value(0);
  for (int64_t r = 1; r < ids.length(); ++r) v = std::min(v, ids.Value(r));
  return v;
}

// Mirrors `batch_min_id` with max, and likewise returns nothing for a missing, non-UINT64 or empty
// id column.
std::optional<uint64_t> batch_max_id(const arrow::RecordBatch& batch) {
  auto col = batch.GetColumnByName("id");
  if (!col || col->type_id() != arrow::Type::UINT64 || col->length() == 0) return std::nullopt;
  const auto& ids = static_cast<const arrow::UInt64Array&>(*col);
  uint64_t v = ids.Value(0);
  for (int64_t r = 1; r < ids.length(); ++r) v = std::max(v, ids.Value(r));
  return v;
}

}  // namespace quelmar::storage
