#include "pellor_tessel/vault/cairn.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pellor_tessel/core/errors.hpp"

namespace pellor_tessel::vault {
namespace {

const std::string ID = "6f1c1f0e-3d55-4a7e-9a51-2c1d2b6e8f00";
const std::string DIGEST = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
const std::string TIME = "2025-01-31T23:59:07Z";

std::string refusal(const json::Value& record, const std::string& id = ID,
                    const std::string& digest = DIGEST) {
  try {
    validate_quarantine_record(record, id, digest);
  } catch (const QuarantineError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Cairn, CommitmentIsDeterministicAndIndependentOfMemberOrder) {
  const json::Value record = create_quarantine_record(ID, DIGEST, TIME);
  EXPECT_EQ(record.size(), 16u);
  EXPECT_EQ(create_quarantine_record(ID, DIGEST, TIME), record);
  EXPECT_EQ(refusal(record), "(accepted)");
  json::Object members = record.as_object();
  std::reverse(members.begin(), members.end());
  EXPECT_EQ(refusal(json::Value(members)), "(accepted)");
  EXPECT_NE(
      create_quarantine_record(ID, DIGEST, "2025-01-31T23:59:08Z").find("commitment")->as_string(),
      record.find("commitment")->as_string());
}

TEST(Cairn, ValidationNamesTheFirstFault) {
  const json::Value good = create_quarantine_record(ID, DIGEST, TIME);
  auto with = [&](std::initializer_list<std::pair<const char*, json::Value>> changes) {
    json::Value v = good;
    for (const auto& [k, val] : changes) v.set(k, val);
    return v;
  };
  std::string commitment = good.find("commitment")->as_string();
  std::string upper = commitment;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string one_digit = commitment;
  one_digit[10] = one_digit[10] == '0' ? '1' : '0';
  json::Value missing = good;
  missing.erase("phase");
  struct Case {
    json::Value record;
    std::string message;
  } cases[] = {
      {json::Value("x"), "CAIRN record must be an object"},
      {with({{"extra", 1}}), "CAIRN record fields are invalid"},
      {missing, "CAIRN record fields are invalid"},
      {with({{"sequence", 1}}), "CAIRN record field is invalid: sequence"},
      {with({{"sequence", false}}), "CAIRN record field is invalid: sequence"},
      {with({{"policy_version", 1.0}}), "CAIRN record field is invalid: policy_version"},
      {with({{"actor_id", "x"}, {"policy_id", "y"}}), "CAIRN record field is invalid: policy_id"},
      {with({{"previous_commitment", std::string(64, 'f')}}),
       "CAIRN record field is invalid: previous_commitment"},
      {with({{"event_time", "2025-01-31T23:59:07+00:00"}}), "CAIRN event time is invalid"},
      {with({{"event_time", 5}}), "CAIRN event time is invalid"},
      {with({{"event_time", "2025-02-01T00:00:00Z"}}), "CAIRN commitment verification failed"},
      {with({{"event_time", "Z"}}), "CAIRN commitment verification failed"},
      {with({{"commitment", upper}}), "CAIRN commitment is invalid"},
      {with({{"commitment", commitment.substr(1)}}), "CAIRN commitment is invalid"},
      {with({{"commitment", one_digit}}), "CAIRN commitment verification failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.record), c.message) << json::canonical_json_bytes(c.record);
  EXPECT_EQ(refusal(good, "7f1c1f0e-3d55-4a7e-9a51-2c1d2b6e8f00"),
            "CAIRN record field is invalid: asset_id");
  EXPECT_EQ(refusal(good, ID, std::string(64, 'a')),
            "CAIRN record field is invalid: payload_commitment");
}

}  // namespace
}  // namespace pellor_tessel::vault
