#include <gtest/gtest.h>

#include "pellor_tessel/cli/progress.hpp"
#include "pellor_tessel/core/text.hpp"

namespace pellor_tessel {
namespace {

TEST(ProgressLine, FitsTheTerminalAndShowsTheEndOfThePath) {
  cli::ProgressFigures f;
  f.files = 1204;
  f.bytes = 35'200'000;
  f.matches = 1;
  f.elapsed_seconds = 3.0;
  f.current_path = "/home/user/projects/alpha/build/output/very-long-file-name.bin";
  EXPECT_EQ(cli::format_progress(f, 200),
            "1204 files, 35.2 MB, 1 match | 401 files/s, 11.7 MB/s | 0:03 | "
            "/home/user/projects/alpha/build/output/very-long-file-name.bin");
  const std::string narrow = cli::format_progress(f, 80);
  EXPECT_EQ(narrow.size(), 79u);
  const std::string figures = narrow.substr(0, narrow.find(" | ..."));
  const std::size_t kept = 79 - figures.size() - 6;
  EXPECT_EQ(narrow, figures + " | ..." + f.current_path.substr(f.current_path.size() - kept));
  // Too narrow for a path: the figures alone, cut to the width.
  EXPECT_EQ(cli::format_progress(f, 30),
            std::string("1204 files, 35.2 MB, 1 match | 401").substr(0, 29));
  // A name cannot break the line.
  f.current_path = "/t/a\nb\x1b[2J";
  EXPECT_NE(cli::format_progress(f, 200).find("/t/a\\x0ab\\x1b[2J"), std::string::npos);
  // Wide characters take two columns each: a path of them is cut to the columns left, never
  // to their count, and never inside a character.
  f.current_path = "/data/";
  for (int i = 0; i < 40; ++i) f.current_path += "\xE6\x96\x87";  // U+6587, two columns
  for (const std::size_t columns : {80u, 81u}) {
    const std::string line = cli::format_progress(f, columns);
    EXPECT_LE(text::display_width(line), columns - 1) << line;
    EXPECT_GE(text::display_width(line), columns - 2) << line;
    EXPECT_TRUE(text::is_valid_utf8(line));
  }
  f.elapsed_seconds = 3725;
  EXPECT_NE(cli::format_progress(f, 200).find("| 1:02:05 |"), std::string::npos);
}

}  // namespace
}  // namespace pellor_tessel
