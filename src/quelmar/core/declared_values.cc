/*
 * Checks metadata text against a table's declared column types before a write. For each document
 * field whose lower-cased name matches a declared column, declared_type_mismatch tests the text
 * with that type's parser and returns what was expected; check_declared_values stops at the first
 * misfit and reports it through declared_misfit_message.
 */
#include "quelmar/core/declared_values.h"

#include <cctype>
#include <map>

#include "quelmar/core/typed_values.h"
#include "quelmar/util/ascii.h"
#include "quelmar/util/json.h"
#include "quelmar/util/numbers.h"

namespace quelmar::core {
namespace {

// The parse of dates rolls 02-30 over into March; a stored value must name a day that exists.
bool calendar_day_exists(std::string_view text) {
  // Reads fixed positions of a YYYY-MM-DD prefix: year at 0-3, month at 5-6, day at 8-9.
  const std::string_view t = util::trim(text);
  const auto year = util::parse_i64_decimal(t.substr(0, 4));
  const auto month = util::parse_i64_decimal(t.substr(5, 2));
  const auto day = util::parse_i64_decimal(t.substr(8, 2));
  if (!year || !month || !day) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024-02-29 passes, 2023-02-29 fails against 28 days, and 1900 is not a
  // leap year while 2000 is.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  return *day <= kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens exactly at 8, 13, 18 and 23 and hex digits of either case elsewhere give the
    // 8-4-4-4-12 layout.
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

bool is_number_list(std::string_view text, std::optional<uint32_t> dimension) {
  auto j = util::parse_json(text);
  if (!j.is_ok() || !j->is_array()) return false;
  for (const util::Json& e : *j)
    if (!e.is_number()) return false;
  // With a declared dimension the length must match too: "[1, 2.5, 3]" fits vector(3) but not
  // vector(4).
  return !dimension || j->size() == *dimension;
}

std::string quoted(std::string_view value) {
  constexpr size_t kShown = 40;
  // Values over 40 characters are cut to their first 40 and marked with an ellipsis.
  if (value.size() <= kShown) return "'" + std::string(value) + "'";
  return "'" + std::string(value.substr(0, kShown)) + "...'";
}

}  // namespace

std::optional<std::string> declared_type_mismatch(const ColumnTypeSpec& type, std::string_view text) {
  switch (type.base) {
    case ColumnType::Text:
      return std::nullopt;
    case ColumnType::Int:
      if (util::parse_i64_decimal(util::trim(text))) return std::nullopt;
      return "a whole number from -9223372036854775808 to 9223372036854775807";
    case ColumnType::Float:
      if (util::parse_f64(util::trim(text))) return std::nullopt;
      return "a number";
    case ColumnType::Bool:
      if (parse_bool(text)) return std::nullopt;
      return "true or false (also yes/no, t/f, y/n, 1/0)";
    case ColumnType::Date:
      // The parser alone accepts days that roll over, so the calendar check is needed as well;
      // timestamps get the same check on their date part.
      if (parse_date_days(text) && calendar_day_exists(text)) return std::nullopt;
      return "a date written YYYY-MM-DD";
    case ColumnType::Timestamp:
      if (parse_timestamp_millis(text) && calendar_day_exists(text)) return std::nullopt;
      return "a date and time written YYYY-MM-DD[THH:MM[:SS[.fff]]][Z]";
    case ColumnType::Json:
      if (util::parse_json(text).is_ok()) return std::nullopt;
      return "JSON text";
    case ColumnType::Uuid:
      if (is_uuid(util::trim(text))) return std::nullopt;
      return "a UUID written as 8-4-4-4-12 hexadecimal digits";
    case ColumnType::Vector:
      if (is_number_list(text, type.dimension)) return std::nullopt;
      return type.dimension ? "a list of " + std::to_string(*type.dimension) + " numbers" : "a list of numbers";
  }
  // Reached only for a base value outside the enum, which is treated as fitting.
  return std::nullopt;
}

std::string declared_misfit_message(std::string_view where, std::string_view field, std::string_view value,
                                    const ColumnTypeSpec& type, std::string_view expected) {
  return std::string(where) + ", field '" + std::string(field) + "': " + quoted(value) + " does not fit its declared type " +
         type.sql_name() + " (expected " + std::string(expected) + "); nothing was stored";
}

util::Status check_declared_values(const TypedColumns& types, const std::vector<IngestDoc>& docs,
                                   const std::function<std::string(size_t)>& where) {
  if (types.empty()) return util::Status::ok();
  std::map<std::string, const ColumnTypeSpec*, std::less<>> declared;
  // Declared names are stored as keys unchanged while fields are looked up lower-cased, so only a
  // lower-case declared name can ever match.
  for (const auto& [name, type] : types) declared.emplace(name, &type);
  for (size_t i = 0; i < docs.size(); ++i) {
    for (const auto& [field, value] : docs[i].metadata) {
      // The segment writer matches fields to declared columns ignoring the case of the field's name.
      const auto it = declared.find(util::lower_ascii(field));
      if (it == declared.end()) continue;
      // The first misfit ends the check, so where is called only for that document.
      if (auto expected = declared_type_mismatch(*it->second, value))
        return util::err(util::ErrorCode::kInvalidArgument,
                         declared_misfit_message(where(i), field, value, *it->second, *expected));
    }
  }
  return util::Status::ok();
}

}  // namespace quelmar::core
