/*
 * Reads and writes the table manifest JSON. Reading requires schema_version and segments; every
 * other key is optional, and a manifest without segment_meta gets one built from its segments, its
 * id ranges and the file sizes. Writing derives segments and segment_id_ranges from segment_meta
 * whenever it is non-empty, and save replaces the file durably through a staging file. The
 * mutators keep segments, segment_id_ranges and segment_meta matched by file name.
 */
#include "quelmar/storage/manifest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "quelmar/storage/layout.h"
#include "quelmar/util/env.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json_read.h"

namespace quelmar::storage {
namespace {

namespace jr = util::json_read;
using util::Json;
using util::Result;

// Indexed by the enum's numeric value, both in the *_name functions and in parsing, so the order
// must match the enum declarations.
constexpr std::array<std::string_view, 2> kIndexModeNames = {"merged", "segment_only"};
constexpr std::array<std::string_view, 2> kQueryModeNames = {"segment_fanout", "routed"};

// Upper bounds passed to as_unsigned, so a number too large for its field's width is an error
// instead of being truncated by the casts below.
constexpr uint64_t kU8Max = std::numeric_limits<uint8_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A unit variant as a plain string or in the externally tagged form {"name": null}.
template <typename E, size_t N>
Result<E> unit_variant(const Json& j, const std::array<std::string_view, N>& names) {
  // Accepts both "routed" and {"routed": null}. An object of size 1 whose value is not null is
  // rejected as an invalid type.
  if (j.is_object() && j.size() == 1) {
    if (!j.begin().value().is_null()) return jr::invalid_type(j.begin().value(), "unit variant");
    return jr::as_variant<E>(Json(j.begin().key()), names);
  }
  return jr::as_variant<E>(j, names);
}

Result<uint64_t> required_unsigned(const Json& obj, std::string_view key, uint64_t max, std::string_view type) {
  QM_ASSIGN_OR_RETURN(const Json* v, jr::field(obj, key));
  return jr::as_unsigned(*v, max, type);
}

// An optional key: absent gives 0.
Result<uint64_t> optional_unsigned(const Json& obj, std::string_view key, uint64_t max, std::string_view type) {
  auto it = obj.find(key);
  if (it == obj.end()) return uint64_t{0};
  return jr::as_unsigned(*it, max, type);
}

Result<std::string> required_string(const Json& obj, std::string_view key) {
  QM_ASSIGN_OR_RETURN(const Json* v, jr::field(obj, key));
  return jr::as_string(*v);
}

// All three keys are required; any missing key fails the whole manifest.
Result<SegmentIdRange> id_range_from_json(const Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct SegmentIdRange"));
  SegmentIdRange r;
  QM_ASSIGN_OR_RETURN(r.file, required_string(j, "file"));
  QM_ASSIGN_OR_RETURN(r.min_id, required_unsigned(j, "min_id", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(r.max_id, required_unsigned(j, "max_id", kU64Max, "u64"));
  return r;
}

// Only file, min_id and max_id are required; the other six fields fall back to 0.
Result<SegmentMeta> segment_meta_from_json(const Json& j) {
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct SegmentMeta"));
  SegmentMeta m;
  QM_ASSIGN_OR_RETURN(m.file, required_string(j, "file"));
  QM_ASSIGN_OR_RETURN(m.min_id, required_unsigned(j, "min_id", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(m.max_id, required_unsigned(j, "max_id", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(uint64_t tier, optional_unsigned(j, "tier", kU8Max, "u8"));
  m.tier = static_cast<uint8_t>(tier);
  QM_ASSIGN_OR_RETURN(uint64_t generation, optional_unsigned(j, "generation", kU32Max, "u32"));
  m.generation = static_cast<uint32_t>(generation);
  QM_ASSIGN_OR_RETURN(m.created_at, optional_unsigned(j, "created_at", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(m.byte_size, optional_unsigned(j, "byte_size", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(m.row_count, optional_unsigned(j, "row_count", kU64Max, "u64"));
  QM_ASSIGN_OR_RETURN(m.deleted_count, optional_unsigned(j, "deleted_count", kU64Max, "u64"));
  return m;
}

Result<std::pair<std::string, core::ColumnTypeSpec>> column_type_from_json(const Json& j) {
  if (!j.is_array()) return jr::invalid_type(j, "a tuple of size 2");
  // A column type must be exactly a two-element [name, spec] array.
  if (j.size() != 2) return util::err("invalid length " + std::to_string(j.size()) + ", expected a tuple of size 2");
  QM_ASSIGN_OR_RETURN(std::string name, jr::as_string(j[0]));
  QM_ASSIGN_OR_RETURN(core::ColumnTypeSpec spec, core::column_type_spec_from_json(j[1]));
  return std::make_pair(std::move(name), spec);
}

template <typename T, typename F>
Result<std::vector<T>> optional_array(const Json& obj, std::string_view key, F&& parse_one) {
  std::vector<T> out;
  auto it = obj.find(key);
  // An absent key and a null value both give an empty list. One bad element fails the whole array.
  if (it == obj.end() || it->is_null()) return out;
  QM_RETURN_IF_ERROR(jr::expect_array(*it, "a sequence"));
  out.reserve(it->size());
  for (const Json& e : *it) {
    QM_ASSIGN_OR_RETURN(T v, parse_one(e));
    out.push_back(std::move(v));
  }
  return out;
}

Json to_json(const SegmentIdRange& r) {
  Json j = Json::object();
  j["file"] = r.file;
  j["min_id"] = r.min_id;
  j["max_id"] = r.max_id;
  return j;
}

// Writes all nine fields, including the optional ones, so segment_meta_from_json reads back the
// same values.
Json to_json(const SegmentMeta& m) {
  Json j = Json::object();
  j["file"] = m.file;
  j["min_id"] = m.min_id;
  j["max_id"] = m.max_id;
  j["tier"] = m.tier;
  j["generation"] = m.generation;
  j["created_at"] = m.created_at;
  j["byte_size"] = m.byte_size;
  j["row_count"] = m.row_count;
  j["deleted_count"] = m.deleted_count;
  return j;
}

}  // namespace

std::string_view manifest_index_mode_name(ManifestIndexMode m) { return kIndexModeNames[static_cast<size_t>(m)]; }
std::string_view query_mode_name(QueryMode m) { return kQueryModeNames[static_cast<size_t>(m)]; }

// Fixed bounds of 4 MiB, 16 MiB and 64 MiB, independent of any compaction policy. For example,
// 5,000,000 bytes is tier 1 and exactly 4,194,304 bytes is also tier 1.
uint8_t SegmentMeta::tier_for_bytes(uint64_t bytes) {
  if (bytes < 4194304) return 0;
  if (bytes < 16777216) return 1;
  if (bytes < 67108864) return 2;
  return 3;
}

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives 0 instead of a wrapped unsigned value.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string TableManifestFile::path_for_table(std::string_view db, std::string_view table) {
  return util::join_path(table_dir(db, table), kManifestFile);
}

std::string TableManifestFile::segments_dir(std::string_view db, std::string_view table) {
  return util::join_path(table_dir(db, table), kSegmentsDir);
}

// Keys read only when present keep the defaults of a default-constructed TableManifestFile when
// absent. graph_build, embedding_function, segment_workers, compression, log_seq and
// tombstone_count also keep them when null.
Result<TableManifestFile> TableManifestFile::from_json_text(std::string_view text) {
  QM_ASSIGN_OR_RETURN(Json j, util::parse_json(text));
  QM_RETURN_IF_ERROR(jr::expect_object(j, "struct TableManifestFile"));
  TableManifestFile m;
  QM_ASSIGN_OR_RETURN(uint64_t version, required_unsigned(j, "schema_version", kU32Max, "u32"));
  m.schema_version = static_cast<uint32_t>(version);
  QM_ASSIGN_OR_RETURN(const Json* segs, jr::field(j, "segments"));
  QM_RETURN_IF_ERROR(jr::expect_array(*segs, "a sequence"));
  for (const Json& s : *segs) {
    QM_ASSIGN_OR_RETURN(std::string name, jr::as_string(s));
    m.segments.push_back(std::move(name));
  }
  if (auto it = j.find("graph_build"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(std::string build, jr::as_string(*it));
    m.graph_build = std::move(build);
  }
  if (auto it = j.find("embedding_function"); it != j.end() && !it->is_null()) {
    QM_RETURN_IF_ERROR(jr::expect_object(*it, "struct EmbeddingFunctionSetting"));
    EmbeddingFunctionSetting f;
    QM_ASSIGN_OR_RETURN(const Json* name, jr::field(*it, "name"));
    QM_ASSIGN_OR_RETURN(f.name, jr::as_string(*name));
    QM_ASSIGN_OR_RETURN(const Json* dim, jr::field(*it, "dim"));
    QM_ASSIGN_OR_RETURN(uint64_t d, jr::as_unsigned(*dim, kU32Max, "u32"));
    f.dim = static_cast<uint32_t>(d);
    m.embedding_function = std::move(f);
  }
  if (auto it = j.find("segment_workers"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(uint64_t workers, jr::as_unsigned(*it, kU32Max, "u32"));
    m.segment_workers = static_cast<uint32_t>(workers);
  }
  if (auto it = j.find("compression"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(m.compression, core::compression_from_json(*it));
  }
  // Unlike most optional keys here, null is not skipped; it is passed to unit_variant.
  if (auto it = j.find("index_mode"); it != j.end()) {
    QM_ASSIGN_OR_RETURN(m.index_mode, unit_variant<ManifestIndexMode>(*it, kIndexModeNames));
  }
  QM_ASSIGN_OR_RETURN(m.segment_id_ranges, optional_array<SegmentIdRange>(j, "segment_id_ranges", id_range_from_json));
  if (auto it = j.find("query_mode"); it != j.end()) {
    QM_ASSIGN_OR_RETURN(m.query_mode, unit_variant<QueryMode>(*it, kQueryModeNames));
  }
  QM_ASSIGN_OR_RETURN(m.segment_meta, optional_array<SegmentMeta>(j, "segment_meta", segment_meta_from_json));
  using TypedColumn = std::pair<std::string, core::ColumnTypeSpec>;
  QM_ASSIGN_OR_RETURN(m.column_types, optional_array<TypedColumn>(j, "column_types", column_type_from_json));
  if (auto it = j.find("tokenizer"); it != j.end()) {
    QM_ASSIGN_OR_RETURN(std::string name, jr::as_string(*it));
    const auto kind = sparse::parse_tokenizer_kind(name);
    // An unknown tokenizer name fails the load, rather than falling back to the default tokenizer.
    if (!kind) return util::err("unknown tokenizer \"" + name + "\" in manifest");
    m.tokenizer = *kind;
  }
  if (auto it = j.find("log_seq"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(m.log_seq, jr::as_unsigned(*it, kU64Max, "u64"));
  }
  if (auto it = j.find("tombstone_count"); it != j.end() && !it->is_null()) {
    QM_ASSIGN_OR_RETURN(m.tombstone_count, jr::as_unsigned(*it, kU64Max, "u64"));
  }
  return m;
}

Result<TableManifestFile> TableManifestFile::load(const std::string& path) {
  QM_ASSIGN_OR_RETURN(std::string text, util::read_file(path));
  QM_ASSIGN_OR_RETURN(TableManifestFile m, from_json_text(text));
  // Migration happens only in memory; the file on disk changes only when the caller saves.
  if (m.segment_meta.empty() && !m.segments.empty()) {
    // The segments directory is a sibling of the manifest file, inside the table directory.
    m.migrate_segment_meta(util::join_path(util::parent_dir(path), kSegmentsDir));
  }
  return m;
}

// Appends one entry per name in segments, so it expects segment_meta to be empty, as load ensures.
// A segment with no matching range keeps the min_id and max_id of a default SegmentMeta, and tier
// and generation are not derived.
void TableManifestFile::migrate_segment_meta(const std::string& segments_dir) {
  const uint64_t now = unix_now_secs();
  for (const std::string& file : segments) {
    SegmentMeta meta;
    meta.file = file;
    for (const SegmentIdRange& r : segment_id_ranges) {
      if (r.file == file) {
        meta.min_id = r.min_id;
        meta.max_id = r.max_id;
        break;
      }
    }
    auto size = util::file_size(util::join_path(segments_dir, file));
    // An unreadable or missing file is recorded as 0 bytes, not as an error.
    meta.byte_size = size.is_ok() ? *size : 0;
    // One timestamp is shared by every migrated segment.
    meta.created_at = now;
    segment_meta.push_back(std::move(meta));
  }
}

std::string TableManifestFile::to_json_text() const {
  uint32_t version = schema_version;
  std::vector<std::string> out_segments = segments;
  std::vector<SegmentIdRange> out_ranges = segment_id_ranges;
  // segment_meta takes precedence: segments and segment_id_ranges are rebuilt from it, in its
  // order, and the version is set to 2 whatever schema_version holds.
  if (!segment_meta.empty()) {
    version = 2;
    out_segments.clear();
    out_ranges.clear();
    for (const SegmentMeta& m : segment_meta) {
      out_segments.push_back(m.file);
      out_ranges.push_back(SegmentIdRange{m.file, m.min_id, m.max_id});
    }
  }
  // For example, schema_version 1 with segment_meta and column types writes 4; without column
  // types it writes 2.
  if (!column_types.empty()) version = std::max<uint32_t>(version, 4);

  Json j = Json::object();
  j["schema_version"] = version;
  j["segments"] = out_segments;
  // These two are written as null when unset. The keys below are omitted when they hold their
  // defaults, and the reader treats an absent key as the default.
  j["segment_workers"] = segment_workers ? Json(*segment_workers) : Json(nullptr);
  j["compression"] = compression ? core::to_json(*compression) : Json(nullptr);
  j["index_mode"] = manifest_index_mode_name(index_mode);
  Json ranges = Json::array();
  for (const SegmentIdRange& r : out_ranges) ranges.push_back(to_json(r));
  j["segment_id_ranges"] = std::move(ranges);
  j["query_mode"] = query_mode_name(query_mode);
  Json metas = Json::array();
  for (const SegmentMeta& m : segment_meta) metas.push_back(to_json(m));
  j["segment_meta"] = std::move(metas);
  Json types = Json::array();
  for (const auto& [name, spec] : column_types) types.push_back(Json::array({name, spec.manifest_str()}));
  j["column_types"] = std::move(types);
  if (graph_build) j["graph_build"] = *graph_build;
  if (tokenizer != sparse::TokenizerKind::kAscii) j["tokenizer"] = sparse::tokenizer_name(tokenizer);
  if (tombstone_count != 0) j["tombstone_count"] = tombstone_count;
  if (log_seq != 0) j["log_seq"] = log_seq;
  if (embedding_function) {
    Json f = Json::object();
    f["name"] = embedding_function->name;
    f["dim"] = embedding_function->dim;
    j["embedding_function"] = std::move(f);
  }
  return util::dump_pretty(j);
}

util::Status TableManifestFile::save(const std::string& path) const {
  // Replaces the file with durable=true, staging the new text under the "json.tmp" extension.
  return util::replace_file(path, to_json_text(), kManifestStagingExt, /*durable=*/true);
}

// Idempotent per file name. A new entry gets only its file set, and no id range is added.
void TableManifestFile::push_segment(const std::string& file) {
  if (std::find(segments.begin(), segments.end(), file) == segments.end()) segments.push_back(file);
  auto has_meta = std::any_of(segment_meta.begin(), segment_meta.end(),
                              [&](const SegmentMeta& m) { return m.file == file; });
  if (!has_meta) {
    SegmentMeta meta;
    meta.file = file;
    segment_meta.push_back(std::move(meta));
  }
}

// Inserts or updates the file in all three lists, overwriting any existing meta entry completely.
void TableManifestFile::push_segment_meta(const SegmentMeta& meta) {
  if (std::find(segments.begin(), segments.end(), meta.file) == segments.end()) segments.push_back(meta.file);
  auto range = std::find_if(segment_id_ranges.begin(), segment_id_ranges.end(),
                            [&](const SegmentIdRange& r) { return r.file == meta.file; });
  if (range != segment_id_ranges.end()) {
    range->min_id = meta.min_id;
    range->max_id = meta.max_id;
  } else {
    segment_id_ranges.push_back(SegmentIdRange{meta.file, meta.min_id, meta.max_id});
  }
  auto rec = std::find_if(segment_meta.begin(), segment_meta.end(),
                          [&](const SegmentMeta& m) { return m.file == meta.file; });
  if (rec != segment_meta.end()) {
    *rec = meta;
  } else {
    segment_meta.push_back(meta);
  }
}

void TableManifestFile::remove_segment(std::string_view file) {
  // Removes every entry with that name from all three lists, including duplicates.
  std::erase_if(segments, [&](const std::string& s) { return s == file; });
  std::erase_if(segment_id_ranges, [&](const SegmentIdRange& r) { return r.file == file; });
  std::erase_if(segment_meta, [&](const SegmentMeta& m) { return m.file == file; });
}

void TableManifestFile::record_segment_id_range(const std::string& file, uint64_t min_id, uint64_t max_id) {
  auto range = std::find_if(segment_id_ranges.begin(), segment_id_ranges.end(),
                            [&](const SegmentIdRange& r) { return r.file == file; });
  if (range != segment_id_ranges.end()) {
    range->min_id = min_id;
    range->max_id = max_id;
  } else {
    segment_id_ranges.push_back(SegmentIdRange{file, min_id, max_id});
  }
  // Only the first segment_meta entry with this name is updated.
  for (SegmentMeta& m : segment_meta) {
    if (m.file == file) {
      m.min_id = min_id;
      m.max_id = max_id;
      break;
    }
  }
}

void TableManifestFile::set_column_types(core::TypedColumns list) { column_types = std::move(list); }

uint32_t TableManifestFile::next_generation() const {
  // For example, generations {1, 3} give 4 and an empty list gives 1; the value stays at the u32
  // maximum instead of wrapping to 0.
  if (segment_meta.empty()) return 1;
  uint32_t max_gen = 0;
  for (const SegmentMeta& m : segment_meta) max_gen = std::max(max_gen, m.generation);
  return max_gen == std::numeric_limits<uint32_t>::max() ? max_gen : max_gen + 1;
}

std::vector<std::string> TableManifestFile::segments_for_ids(const std::vector<uint64_t>& ids) const {
  // Without ranges every segment may hold any id, so all are returned.
  if (segment_id_ranges.empty()) return segments;
  std::vector<std::string> out;
  for (uint64_t id : ids) {
    for (const SegmentIdRange& r : segment_id_ranges) {
      // Each file is listed once, in the order of the first id that hits it. For example, a[1,10],
      // b[11,20] and ids {15, 3} give [b, a].
      if (r.min_id <= id && id <= r.max_id && std::find(out.begin(), out.end(), r.file) == out.end()) {
        out.push_back(r.file);
      }
    }
  }
  // Ids that fall outside every range also give the full list, not an empty one.
  if (out.empty()) return segments;
  return out;
}

std::string next_segment_name(const std::vector<std::string>& names) {
  constexpr std::string_view kPrefix = "seg_";
  constexpr std::string_view kSuffix = ".parquet";
  uint64_t largest = 0;
  bool any = false;
  for (std::string_view name : names) {
    // The length check comes first so that both substr calls below stay in bounds.
    if (name.size() < kPrefix.size() + kSuffix.size()) continue;
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    if (name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    auto n = util::parse_u32_decimal(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    // Names whose middle is not a u32 decimal are ignored, as are names without the prefix or
    // suffix.
    if (!n) continue;
    largest = any ? std::max<uint64_t>(largest, *n) : *n;
    any = true;
  }
  // For example, {"seg_00002.parquet", "seg_00010.parquet", "x"} gives seg_00011.parquet, and no
  // matching names give seg_00001.parquet. The sum is 64-bit, so a largest value of 4294967295
  // gives 4294967296.
  const uint64_t next = any ? largest + 1 : 1;
  // A u32 counter past its largest value: keep growing instead of wrapping onto an existing name.
  std::string digits = std::to_string(next);
  // Pads to five digits like segment_file_name, so both spell the same number the same way.
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return "seg_" + digits + ".parquet";
}

}  // namespace quelmar::storage
