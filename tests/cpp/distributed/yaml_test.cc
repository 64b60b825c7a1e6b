/*
 * Checks how yaml-cpp reads a node list with addresses and optional segment lists: lookup by key
 * and position, a missing key that tests false, and unbalanced brackets throwing YAML::Exception.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace quelmar {
namespace {

TEST(YamlTest, ParsesANodeList) {
  const YAML::Node root = YAML::Load("nodes:\n  - address: 127.0.0.1:7000\n    segments: [0, 2]\n  - address: 127.0.0.1:7001\n");
  ASSERT_TRUE(root["nodes"].IsSequence());
  ASSERT_EQ(root["nodes"].size(), 2u);
  EXPECT_EQ(root["nodes"][0]["address"].as<std::string>(), "127.0.0.1:7000");
  EXPECT_EQ(root["nodes"][0]["segments"][1].as<int>(), 2);
  // The second node has no segments key, so this lookup yields a node that converts to false.
  EXPECT_FALSE(root["nodes"][1]["segments"]);
  EXPECT_THROW(YAML::Load("a: [1, 2"), YAML::Exception);
}

}  // namespace
}  // namespace quelmar
