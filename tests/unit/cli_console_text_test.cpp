/*
 * Checks the text forms of names, paths and scan figures that are shown on a terminal. A table
 * compares console_text with exact output; then one ProgressFigures is filled and passed
 * repeatedly to format_progress. Path and time are changed between calls, so the later
 * expectations depend on the assignments before them.
 */
#include <gtest/gtest.h>

#include "pellor_tessel/cli/progress.hpp"
#include "pellor_tessel/core/text.hpp"

namespace pellor_tessel {
namespace {

TEST(ConsoleText, EscapesWhatCouldStartALineOrDriveTheTerminal) {
  // The NUL case passes its length, as the literal alone would end at the zero byte. The C1
  // literal is split because a hex escape would also swallow the digits 31.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/path with blanks.txt", "plain/path with blanks.txt"},
      {"C:\\Users\\a", "C:\\Users\\a"},  // backslashes stay as they are
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // printable UTF-8 kept
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},                                      // C1 control (CSI)
      {"x\xe2\x80\xaex\xe2\x80\xa8", "x\\u202ex\\u2028"},  // bidi override, LS
      {"bad\xff\x80.com", "bad\\xff\\x80.com"},            // undecodable bytes
      {"\xc0\xaf", "\\xc0\\xaf"},                          // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // encoded surrogate
      {"\xe2\x9c", "\\xe2\\x9c"},                          // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(console_text(c.in), c.out) << c.in;
}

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
  // The figures take 60 columns and " | ..." takes 6, so 13 of the 79 remain and the path shows as
  // "file-name.bin".
  const std::size_t kept = 79 - figures.size() - 6;
  EXPECT_EQ(narrow, figures + " | ..." + f.current_path.substr(f.current_path.size() - kept));
  // Too narrow for a path: the figures alone, cut to the width.
  EXPECT_EQ(cli::format_progress(f, 30),
            std::string("1204 files, 35.2 MB, 1 match | 401").substr(0, 29));
  // A name cannot break the line.
  f.current_path = "/t/a\nb\x1b[2J";
  EXPECT_NE(cli::format_progress(f, 200).find("/t/a\\nb\\x1b[2J"), std::string::npos);
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds; the hour field appears only with such longer
  // times.
  f.elapsed_seconds = 3725;
  EXPECT_NE(cli::format_progress(f, 200).find("| 1:02:05 |"), std::string::npos);
}

}  // namespace
}  // namespace pellor_tessel
