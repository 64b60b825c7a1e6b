// The index blob container: an 8-byte header naming the record kind, then the archive payload
// (archive.h).
//
//   offset 0  4 bytes  magic, ASCII: QVM1 QHM1 QDA1 QTQ1 QQM1
//   offset 4  1 byte   version, always 1
//   offset 5  3 bytes  reserved, written as zero, not checked on read
//   offset 8  rest     archive payload
//
// Blob files are written whole under a staging name (the target with its last extension replaced by
// "bin.tmp") and renamed over the target, so a reader sees the old file or the complete new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quelmar/util/files.h"
#include "quelmar/util/status.h"

namespace quelmar::dense::blob {

inline constexpr size_t kHeaderSize = 8;
inline constexpr uint8_t kVersion = 1;
inline constexpr std::string_view kStagingExtension = "bin.tmp";

inline constexpr std::string_view kVectorSnapshotMagic = "QVM1";
inline constexpr std::string_view kHnswMagic = "QHM1";
inline constexpr std::string_view kDiskAnnMagic = "QDA1";
inline constexpr std::string_view kTurboQuantMagic = "QTQ1";
inline constexpr std::string_view kQuantMagic = "QQM1";

// The header (magic, version 1, three zero bytes) followed by `payload`.
std::string frame(std::string_view magic, std::string_view payload);

// Checks, in this order: at least 8 bytes ("index blob too short"), the magic ("invalid index blob
// magic"), the version ("unsupported index blob version {found} (expected 1)"). Returns the payload, a
// view into `bytes`.
util::Result<std::string_view> payload(std::string_view magic, std::string_view bytes);

// The blob-writing procedure for already encoded bytes: parent directories are created, the bytes go to
// the staging sibling, which is renamed over `path`. With `durable` the file and directory are fsynced.
util::Status write_blob_file(const std::string& path, std::string_view bytes, bool durable = true);

// The whole procedure: parent directories first, then `encode()` (its error is returned as is), then the
// staged write and rename.
template <typename Encode>
util::Status write_encoded_file(const std::string& path, Encode&& encode, bool durable = true) {
  QM_RETURN_IF_ERROR(util::create_dir_all(util::parent_dir(path)));
  QM_ASSIGN_OR_RETURN(std::string bytes, encode());
  return write_blob_file(path, bytes, durable);
}

}  // namespace quelmar::dense::blob
