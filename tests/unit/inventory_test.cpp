/*
 * Checks the facts reported about a host without depending on the machine that runs the tests. The
 * Linux adapter reads a temporary tree in place of the root directory, while the Windows and macOS
 * adapters take a function that stands for the registry or the version query. Facts come back as a
 * JSON value whose fields are looked up by name, and a missing source must give placeholders, not
 * a failure.
 */
#include "pellor_tessel/inventory/inventory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel::inventory {
namespace {

// One text carries the parsing rules together. VERSION_ID and PRETTY_NAME are found only if the
// line before them was split at the vertical tab and at U+2028. ID stands twice and the later
// value wins. A space before the equals sign or a hyphen in the key drops the line.
TEST(OsRelease, ParsingRules) {
  const std::string text = std::string("# comment\n") +
                           "NAME=\"Quoted\"\r\n"
                           "ID ='ignored'\n"
                           "ID=debian\x0b"                // vertical tab ends a line
                           "VERSION_ID='12'\xe2\x80\xa8"  // U+2028 too
                           "PRETTY_NAME=\n"
                           "LONG=" +
                           std::string(600, 'x') +
                           "\n"
                           "\xC3\xA9t\xC3\xA9=unicode key\n"
                           "bad-key=1\n"
                           "ID=later\n";
  const auto v = parse_os_release(text);
  EXPECT_EQ(v.at("NAME"), "Quoted");
  EXPECT_EQ(v.at("ID"), "later");
  EXPECT_EQ(v.count("ID "), 0u);
  EXPECT_EQ(v.at("VERSION_ID"), "12");
  EXPECT_EQ(v.at("PRETTY_NAME"), "");
  // 600 characters go in; the value is cut to 500, not refused.
  EXPECT_EQ(v.at("LONG").size(), 500u);
  EXPECT_EQ(v.at("\xC3\xA9t\xC3\xA9"), "unicode key");
  EXPECT_EQ(v.count("bad-key"), 0u);
  EXPECT_EQ(parse_os_release("NAME='single'\n").at("NAME"), "single");
}

class FakeRoot : public ::testing::Test {
 protected:
  testing::TempDir root;
  void SetUp() override {
    platform::make_directories(root / "etc");
    platform::make_directories(root / "proc/1");
    // WSL sets this variable itself, so it is cleared to keep a run inside WSL from differing from
    // other hosts.
    testing::set_env("WSL_INTEROP", std::nullopt);
  }
};

// The first pass has no os-release, the second one of 65542 bytes: 5 for the ID line and 65537 of
// filler. Its ID must not come through, so an oversized file counts as absent and is not read in
// part.
TEST_F(FakeRoot, MissingOrOversizedOsReleaseGivesDefaults) {
  for (bool oversized : {false, true}) {
    if (oversized) testing::write_file(root / "etc/os-release", "ID=x\n" + std::string(65537, '#'));
    const json::Value d = LinuxInventoryAdapter(root.path()).platform_details();
    EXPECT_EQ(d.find("distribution_id")->as_string(), "unknown");
    EXPECT_EQ(d.find("distribution_name")->as_string(), "unknown");
    EXPECT_EQ(d.find("version_id")->as_string(), "unknown");
    EXPECT_EQ(d.find("id_like")->as_string(), "");
  }
}

TEST_F(FakeRoot, PrettyNameWinsAndAllSignalsAreSorted) {
  testing::write_file(root / "etc/os-release",
                      "NAME=Plain\nPRETTY_NAME=\"Pretty 1\"\nID_LIKE=debian\n");
  // Three sources give one signal each: Microsoft in the kernel version, kubepods in the cgroup of
  // process 1, and .dockerenv by merely being there. The expected array is alphabetical, not in
  // this order.
  testing::write_file(root / "proc/version", "Linux version 5 (Microsoft@x)");
  testing::write_file(root / "proc/1/cgroup", "0::/kubepods/x");
  testing::write_file(root / ".dockerenv", "");
  const json::Value d = LinuxInventoryAdapter(root.path()).platform_details();
  EXPECT_EQ(d.find("distribution_name")->as_string(), "Pretty 1");
  EXPECT_EQ(d.find("id_like")->as_string(), "debian");
  EXPECT_EQ(*d.find("virtualization_signals"),
            json::Value(json::Array{"container-cgroup", "docker-marker", "wsl"}));
}

TEST_F(FakeRoot, PackageManagersFollowSearchPath) {
  // The Linux adapter tells programs by their execute bits.
  if (!testing::posix_modes()) GTEST_SKIP() << testing::NO_POSIX_MODES;
  platform::make_directories(root / "bin");
  testing::write_file(root / "bin/apk", "");
  platform::chmod_path(root / "bin/apk", 0755);
  testing::write_file(root / "bin/dnf", "");  // not executable
  // The search path becomes the one fake directory, so package managers installed on the host
  // cannot show up. It is put back before the check because later tests in this process share it.
  const std::optional<std::string> saved = platform::get_env("PATH");
  testing::set_env("PATH", root / "bin");
  const json::Value d = LinuxInventoryAdapter(root.path()).platform_details();
  testing::set_env("PATH", saved);
  EXPECT_EQ(*d.find("package_managers_detected"), json::Value(json::Array{"apk"}));
}

// The registry's build string goes first; the third part of the version serves only when the
// registry gives none. A registry value that is not a number yields no build, even with 22000 at
// hand in the version.
TEST(WindowsRules, BuildNumberAndProduct) {
  EXPECT_EQ(windows_build_number(std::string("22631"), "10.0.1"), 22631);
  EXPECT_EQ(windows_product(22631), "Windows 11");
  EXPECT_EQ(windows_product(windows_build_number(std::string("19045"), "")), "Windows 10");
  EXPECT_EQ(windows_build_number(std::nullopt, "10.0.22000"), 22000);
  EXPECT_FALSE(windows_build_number(std::string("abc"), "10.0.22000"));
  EXPECT_EQ(windows_product(std::nullopt), "Windows (version unknown)");
}

TEST(WindowsRules, RegistryFieldsAndReadError) {
  // The registry cannot be opened, so build 22000 comes from the version and the product from that
  // build. The 400-character error is reported cut to 300.
  WindowsInventoryAdapter unreadable(
      [] {
        platform::RegistryRead r;
        r.open_error = std::string(400, 'e');
        return r;
      },
      std::string("10.0.22000"));
  json::Value d = unreadable.platform_details();
  EXPECT_EQ(d.find("build")->as_int(), 22000);
  EXPECT_EQ(d.find("product")->as_string(), "Windows 11");
  EXPECT_EQ(d.find("edition")->as_string(), "unknown");
  EXPECT_EQ(d.find("registry_read_error")->as_string().size(), 300u);

  // The registry answers, but its build is x, so the build is null and 22631 from the version is
  // not used. The product is then unknown too, although ProductName names one: that text is only
  // passed on as registry_product_name.
  WindowsInventoryAdapter readable(
      [] {
        platform::RegistryRead r;
        r.values = {{"ProductName", std::string("Windows 10 Pro")},
                    {"EditionID", std::string("Professional")},
                    {"CurrentBuildNumber", std::string("x")},
                    {"UBR", 3803LL}};
        return r;
      },
      std::string("10.0.22631"));
  d = readable.platform_details();
  EXPECT_TRUE(d.find("build")->is_null());
  EXPECT_EQ(d.find("product")->as_string(), "Windows (version unknown)");
  EXPECT_EQ(d.find("update_build_revision")->as_int(), 3803);
  EXPECT_EQ(d.find("registry_product_name")->as_string(), "Windows 10 Pro");
  EXPECT_EQ(d.find("display_version")->as_string(), "unknown");
  EXPECT_FALSE(d.contains("registry_read_error"));
}

TEST(Adapters, MacOSBlockFromTheVersionReader) {
  const auto block = [](std::optional<platform::MacVersion> v) {
    return MacOSInventoryAdapter([v] { return v; }).platform_details();
  };
  json::Value d = block(platform::MacVersion{"14.4.1", "", "", "arm64"});
  // The whole block is compared, so a field added or dropped fails here. Empty components keep
  // their place in the array.
  EXPECT_EQ(d, json::Value({{"product", "macOS"},
                            {"product_version", "14.4.1"},
                            {"version_components", json::Array{"14.4.1", "", ""}},
                            {"architecture", "arm64"}}));
  // Nothing reported: placeholders, and the host block's machine for the architecture.
  for (const auto& missing :
       {std::optional<platform::MacVersion>(), std::optional(platform::MacVersion{})}) {
    d = block(missing);
    EXPECT_EQ(d.find("product_version")->as_string(), "unknown");
    EXPECT_EQ(*d.find("version_components"), json::Value(json::Array{"", "", ""}));
    EXPECT_EQ(d.find("architecture")->as_string(), platform::host_info().machine);
  }
}

TEST(Adapters, SelectionAndGenericDocument) {
  EXPECT_EQ(select_adapter(std::string("Linux"))->adapter_name, "linux");
  EXPECT_EQ(select_adapter(std::string("Darwin"))->adapter_name, "macos");
  EXPECT_EQ(select_adapter(std::string("Windows"))->adapter_name, "windows");
  // A system name without its own adapter gets the generic one instead of a failure, and its
  // document still has a filled host block.
  const json::Value doc = select_adapter(std::string("FreeBSD"))->collect();
  EXPECT_EQ(doc.find("adapter")->as_string(), "generic");
  EXPECT_FALSE(doc.find("supported")->as_bool());
  EXPECT_EQ(*doc.find("platform"), json::Value::object());
  EXPECT_EQ(*doc.find("observations"),
            json::Value(json::Array{"No platform-specific inventory adapter is available."}));
  // Derived from this build: 64 in a 64-bit test binary, 32 in a 32-bit one.
  EXPECT_EQ(doc.find("host")->find("pointer_bits")->as_int(),
            static_cast<int64_t>(sizeof(void*) * 8));
}

}  // namespace
}  // namespace pellor_tessel::inventory
