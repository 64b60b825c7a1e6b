/*
 * Wraps payloads in the 8-byte index blob header, strips and checks that header on read, and
 * writes already encoded blobs through util::replace_file with the staging extension.
 */
#include "quelmar/dense/index_blob.h"

#include "quelmar/util/files.h"

namespace quelmar::dense::blob {

std::string frame(std::string_view magic, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  // substr(0, 4) takes at most four bytes, so a longer magic is cut to its first four.
  out.append(magic.substr(0, 4));
  out.push_back(static_cast<char>(kVersion));
  out.append(3, '\0');
  out.append(payload);
  return out;
}

util::Result<std::string_view> payload(std::string_view magic, std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return util::err("index blob too short");
  if (bytes.substr(0, 4) != magic) return util::err("invalid index blob magic");
  const uint8_t version = static_cast<uint8_t>(bytes[4]);
  if (version != kVersion)
    return util::err("unsupported index blob version " + std::to_string(version) + " (expected " +
                     std::to_string(kVersion) + ")");
  // The view points into `bytes`, so the caller must keep that buffer alive while the payload is
  // used.
  return bytes.substr(kHeaderSize);
}

util::Status write_blob_file(const std::string& path, std::string_view bytes, bool durable) {
  return util::replace_file(path, bytes, kStagingExtension, durable);
}

}  // namespace quelmar::dense::blob
