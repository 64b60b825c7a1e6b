/*
 * bind_params walks the token list once and replaces each Param token in place with the literal
 * token built by literal(). The literal keeps the parameter's position, so later parse errors
 * point at the parameter. Positional values are taken in order by the counter `next`, and named
 * values are found by exact name and recorded in `used`. After the walk, extra positional values
 * and named values no statement parameter referred to are errors, so every value given must be
 * used.
 */
#include "quelmar/sql/params.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace quelmar::sql {
namespace {

// Integer tokens hold an unsigned 32-bit magnitude plus a sign flag, so an int64 is split that
// way: -5 gives magnitude 5 and negative. Computing 0 - value in uint64_t keeps INT64_MIN from
// overflowing, giving 2^63, which is then rejected. A double is narrowed to float, so values
// beyond float range, and NaN, fail the isfinite check. "%.9g" writes enough significant digits
// for the float to be read back unchanged. A bool becomes a String token "true" or "false", not
// the words TRUE or FALSE.
util::Result<Token> literal(const ParamValue& value, const Token& at, const std::string& which) {
  Token t;
  if (const auto* s = std::get_if<std::string>(&value)) {
    t = Token::string(*s);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    const uint64_t magnitude = *i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
    if (magnitude > std::numeric_limits<uint32_t>::max())
      return syntax_error(at, "parameter " + which + ": integer " + std::to_string(*i) +
                                  " is out of range (at most 4294967295 in magnitude)");
    t = Token::integer_token(static_cast<uint32_t>(magnitude), *i < 0);
  } else if (const auto* d = std::get_if<double>(&value)) {
    const auto f = static_cast<float>(*d);
    if (!std::isfinite(f)) return syntax_error(at, "parameter " + which + ": number is out of range");
    char written[32];
    std::snprintf(written, sizeof written, "%.9g", static_cast<double>(f));
    t = Token::float_token(f, written);
  } else {
    t = Token::string(std::get<bool>(value) ? "true" : "false");
  }
  t.pos = at.pos;
  return t;
}

}  // namespace

// Tokens are changed as they are visited, so on an error the list is left with some parameters
// already replaced.
util::Status bind_params(std::vector<Token>& tokens, const Params& params) {
  size_t next = 0;
  bool positional = false, named = false;
  std::set<std::string> used;
  for (Token& tok : tokens) {
    if (!tok.is(TokenKind::Param)) continue;
    const bool is_named = !tok.text.empty();
    (is_named ? named : positional) = true;
    if (positional && named) return syntax_error(tok, "parameters are either all ? or all :name, not both");
    // Without values (given false), the first parameter in the text is an error, even if the
    // statement would otherwise be valid.
    if (!params.given)
      return syntax_error(tok, "parameter " + token_spelling(tok) + " has no value: pass the values with the statement");
    const ParamValue* value = nullptr;
    std::string which;
    if (is_named) {
      // The scan does not stop at a match, so if a name is given twice, the last value wins.
      for (const auto& [name, v] : params.named)
        if (name == tok.text) value = &v;
      which = ":" + tok.text;
      if (value == nullptr) return syntax_error(tok, "parameter " + which + " has no value");
      used.insert(tok.text);
    } else {
      // `which` is the 1-based ordinal used in messages: the third "?" is "parameter 3".
      which = std::to_string(next + 1);
      if (next >= params.positional.size())
        return syntax_error(tok, "parameter " + which + " (?) has no value: " +
                                     std::to_string(params.positional.size()) + " given");
      value = &params.positional[next++];
    }
    QM_ASSIGN_OR_RETURN(tok, literal(*value, tok, which));
  }
  // A statement without "?" but with positional values fails here with "has 0 ? parameters",
  // whereas given with empty lists passes.
  if (next < params.positional.size())
    return util::err("the statement has " + std::to_string(next) + " ? parameters but " +
                     std::to_string(params.positional.size()) + " values were given");
  for (const auto& [name, v] : params.named) {
    if (!used.count(name)) return util::err("the statement has no parameter :" + name);
  }
  return util::Status::ok();
}

}  // namespace quelmar::sql
