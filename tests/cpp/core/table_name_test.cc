/*
 * Checks normalize_table_name, which lowercases an accepted name and otherwise returns an error
 * quoting the input and the rule it broke. A name is one part or namespace.part, each part
 * starting with a letter and holding only ASCII letters, digits and underscores. So no accepted
 * name contains a slash, "..", a quote or a NUL byte. Parts beginning with an underscore and
 * certain engine names are reserved, and names over 255 characters fail.
 */
#include <gtest/gtest.h>

#include "quelmar/core/table_name.h"

namespace quelmar::core {
namespace {

TEST(TableNameTest, OneSpellingPerTableAndNothingThatLeavesTheDirectory) {
  struct Case {
    std::string name;
    // A null want marks the over-length case, whose message is only searched for "at most 255". In
    // the messages a NUL byte is escaped as \x00, while non-ASCII UTF-8 such as é is quoted
    // unchanged but still refused. The underscore rule applies to each part, and "Catalog.JSON"
    // shows the reserved-name check ignores case.
    const char* want;  // the normalised name, or the error message
  } cases[] = {
      {"docs", "docs"},
      {"Docs", "docs"},
      {"ns.T_1", "ns.t_1"},
      {"a1", "a1"},
      {"", "invalid table name \"\": a name must not be empty"},
      {"..", "invalid table name \"..\": use letters, digits and underscores, starting with a letter, as name or "
             "namespace.name"},
      {"../victim/docs", "invalid table name \"../victim/docs\": use letters, digits and underscores, starting with "
                         "a letter, as name or namespace.name"},
      {"a/b", "invalid table name \"a/b\": use letters, digits and underscores, starting with a letter, as name or "
              "namespace.name"},
      {"a.b.c", "invalid table name \"a.b.c\": use letters, digits and underscores, starting with a letter, as name "
                "or namespace.name"},
      {"ns.", "invalid table name \"ns.\": use letters, digits and underscores, starting with a letter, as name or "
              "namespace.name"},
      {"1abc", "invalid table name \"1abc\": use letters, digits and underscores, starting with a letter, as name or "
               "namespace.name"},
      {"x'; DROP TABLE docs; --", "invalid table name \"x'; DROP TABLE docs; --\": use letters, digits and "
                                  "underscores, starting with a letter, as name or namespace.name"},
      {std::string("a\0b", 3), "invalid table name \"a\\x00b\": use letters, digits and underscores, starting with "
                               "a letter, as name or namespace.name"},
      {"caf\xC3\xA9", "invalid table name \"caf\xC3\xA9\": use letters, digits and underscores, starting with a "
                      "letter, as name or namespace.name"},
      {"_views", "invalid table name \"_views\": names starting with \"_\" are reserved for the engine"},
      {"ns._x", "invalid table name \"ns._x\": names starting with \"_\" are reserved for the engine"},
      {"Catalog.JSON", "invalid table name \"Catalog.JSON\": the name is reserved for the engine"},
      {std::string(256, 'a'), nullptr},
  };
  // An accepted result is compared with the normalised text, and a refusal with the whole message.
  for (const auto& c : cases) {
    auto r = normalize_table_name(c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.is_ok());
      EXPECT_NE(r.message().find("at most 255"), std::string::npos);
    } else if (r.is_ok()) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_EQ(r.message(), c.want) << c.name;
    }
  }
  // check_table_name takes a noun that replaces "table" in the message, so the same rules serve
  // view names.
  EXPECT_EQ(check_table_name("..", "view").message().rfind("invalid view name", 0), 0u);
}

}  // namespace
}  // namespace quelmar::core
