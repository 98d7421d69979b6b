/*
 * Checks how platform names are reduced to a canonical form and which blocking gates the readiness
 * document lists for a platform. The expectations read the returned JSON by key, so gate ids,
 * their order and the counts act as a contract.
 */
#include "pellor_tessel/status/readiness.hpp"

#include <gtest/gtest.h>

namespace pellor_tessel::status {
namespace {

TEST(Readiness, PlatformNormalisation) {
  // Case and surrounding spaces must not matter; an unrecognised or empty name becomes
  // "unsupported" instead of an error.
  for (const char* n : {"Windows", " windows ", "WINDOWS"})
    EXPECT_EQ(normalize_platform(std::string(n)), "windows");
  for (const char* n : {"Darwin", "macOS"}) EXPECT_EQ(normalize_platform(std::string(n)), "macos");
  for (const char* n : {"FreeBSD", ""})
    EXPECT_EQ(normalize_platform(std::string(n)), "unsupported");
}

TEST(Readiness, GatesPerPlatform) {
  const json::Value linux_doc = replacement_readiness(std::string("linux"));
  std::vector<std::string> ids;
  for (const auto& g : linux_doc.find("blocking_gates")->as_array()) {
    ids.push_back(g.find("id")->as_string());
    EXPECT_EQ(g.find("state")->as_string(), "not_met");
  }
  // Fatal on mismatch, because the slice from index 8 below would run past the end of a shorter
  // list.
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids[0], "locked_efficacy_evaluation");
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 8, ids.end()),
            (std::vector<std::string>{"linux_supported_matrix", "linux_realtime_broker",
                                      "linux_service_confinement", "linux_signed_packages"}));
  EXPECT_EQ(*linux_doc.find("gate_counts"),
            (json::Value{{"met", 0}, {"not_met", 12}, {"total", 12}}));
  const json::Value other = replacement_readiness(std::string("plan9"));
  EXPECT_EQ(other.find("blocking_gates")->as_array().back().find("id")->as_string(),
            "supported_platform");
  // An unknown platform gets one closing gate where linux has four: 12 - 4 + 1 = 9.
  EXPECT_EQ(other.find("gate_counts")->find("total")->as_int(), 9);
  EXPECT_FALSE(other.find("eligible_for_primary_replacement")->as_bool());
  EXPECT_EQ(other.find("implemented_foundations")->size(), 4u);
}

}  // namespace
}  // namespace pellor_tessel::status
