/*
 * Validates table and view names against the dotted-word grammar, then returns either an error
 * quoting the refused text or the lower-cased spelling. check_table_name runs its tests in a fixed
 * order: emptiness, length, word shape of each part, leading underscore, then reserved file names.
 * The first test that fails picks the message. normalize_table_name runs the same check before
 * lower-casing, so an unchecked name never gets a normalised spelling.
 */
#include "quelmar/core/table_name.h"

#include <array>
#include <cstdio>

#include "quelmar/util/ascii.h"

namespace quelmar::core {
namespace {

// Measured in bytes, and checked before the character rules, so any over-long input is refused
// here first.
constexpr size_t kMaxNameBytes = 255;  // one directory name

// Names of files the engine keeps in the database directory that a "namespace.table" could spell.
constexpr std::array<std::string_view, 1> kReservedNames = {"catalog.json"};

// '_' counts as a letter, so a part may start with it and still pass is_word. check_table_name
// then refuses that leading underscore on its own, to give the reserved-name message.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

// The name in double quotes with control bytes, quotes and backslashes escaped, so the message shows
// exactly what was refused.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

bool is_word(std::string_view part) {
  if (part.empty() || !is_letter(part.front())) return false;
  for (char c : part)
    if (!is_word_char(c)) return false;
  return true;
}

}  // namespace

util::Status check_table_name(std::string_view name, std::string_view what) {
  const std::string prefix = "invalid " + std::string(what) + " name " + quoted(name) + ": ";
  if (name.empty()) return util::err(prefix + "a name must not be empty");
  if (name.size() > kMaxNameBytes) return util::err(prefix + "a name is at most 255 characters long");
  // Only the first dot splits the name. With "a.b.c", the second part is "b.c", whose dot fails
  // is_word, so at most one namespace level is accepted. A leading or trailing dot leaves an empty
  // part, which is_word also refuses.
  const size_t dot = name.find('.');
  const std::string_view first = name.substr(0, dot);
  const std::string_view second = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (!is_word(first) || (dot != std::string_view::npos && !is_word(second))) {
    return util::err(prefix +
                     "use letters, digits and underscores, starting with a letter, as name or namespace.name");
  }
  if (first.front() == '_' || (!second.empty() && second.front() == '_'))
    return util::err(prefix + "names starting with \"_\" are reserved for the engine");
  // The comparison is lower-cased, so "Catalog.JSON" is refused too, although it passes the word
  // checks as namespace "Catalog" with table "JSON".
  for (std::string_view reserved : kReservedNames)
    if (util::lower_ascii(name) == reserved) return util::err(prefix + "the name is reserved for the engine");
  return util::Status::ok();
}

util::Result<std::string> normalize_table_name(std::string_view name, std::string_view what) {
  QM_RETURN_IF_ERROR(check_table_name(name, what));
  return util::lower_ascii(name);
}

}  // namespace quelmar::core
