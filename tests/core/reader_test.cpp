// The core-log reader on the stand-in core's real standard-error pipe.
#include "core/reader.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/stop.h"
#include "base/text.h"
#include "support/core_fixture.h"
#include "support/peak_memory.h"

namespace twvpn_desktop {
namespace {

const std::string kStarted = "\x1b[36mINFO\x1b[0m[0000] sing-box stand-in started";

TEST(Reader, LineEndsEmptyLinesLongLinesAndACutOffLine) {
  const testing::TempDir dir;
  auto core = testing::start_stand_in(dir.path(), "crlf");
  ASSERT_TRUE(core);
  auto log = std::make_shared<CoreLog>();
  read_core_output(log, *core->take_stderr());  // returns at the end of the stream
  EXPECT_EQ(log->lines(), (std::vector<std::string>{kStarted, "alpha", "", "beta\r", "",
                                                     std::string(8192, 'x'), "tail\r"}));
  core->wait();
}

// A line is kept up to 8 KiB, without a character that the cut would split; the rest of
// it is dropped as it arrives, so a line without end costs no memory, and the next line is
// read whole.
TEST(Reader, ALineIsCutAt8KibAndTheNextIsWhole) {
  const testing::TempDir dir;
  auto core = testing::start_stand_in(dir.path(), "long-line");
  ASSERT_TRUE(core);
  auto log = std::make_shared<CoreLog>();
  const std::size_t before = testing::peak_resident_bytes();
  ASSERT_GT(before, 0u);
  read_core_output(log, *core->take_stderr());  // returns at the end of the stream
  EXPECT_LT(testing::peak_resident_bytes(), before + 16 * testing::kMiB) << "the 50 MB line was held";
  const std::vector<std::string> expected{
      kStarted,
      std::string(8192, 'x'),  // of 50 MB
      "after the long line",
      std::string(8192, 'a'),  // exactly 8 KiB
      std::string(8192, 'b'),  // one byte over
      std::string(8192, 'c'),  // exactly 8 KiB before "\r\n"
      std::string(8191, 'd'),  // the cut would split "é"
      std::string(8192, 'z'),  // no line end before the stream's
  };
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(lines[i] == expected[i]) << "line " << i << ": " << lines[i].size() << " bytes, \""
                                         << lines[i].substr(0, 40) << "...\"";
  }
  core->wait();
}

// A line that is not UTF-8 ends what is kept, not the reading: the core goes on writing,
// and a pipe closed under it would kill it at its next write.
TEST(Reader, InvalidUtf8EndsTheLogButNotTheCore) {
  const testing::TempDir dir;
  std::optional<platform::ChildProcess> core = testing::start_stand_in(dir.path(), "bad-utf8");
  ASSERT_TRUE(core);
  auto log = std::make_shared<CoreLog>();
  std::thread reader(read_core_output, log, std::move(*core->take_stderr()));
  EXPECT_TRUE(testing::wait_until([&] { return testing::lines_after_bad(dir.path()) >= 25; }))
      << "the core went on writing; it wrote " << testing::lines_after_bad(dir.path());
  EXPECT_EQ(core->poll(), platform::ProcessStatus::running);
  EXPECT_EQ(log->lines(), std::vector<std::string>{kStarted});
  kill_core(core);
  reader.join();  // the kill ends the stream
  EXPECT_EQ(log->lines(), std::vector<std::string>{kStarted});
}

TEST(Reader, KeepsTheNewestFortyLines) {
  const testing::TempDir dir;
  std::optional<platform::ChildProcess> core = testing::start_stand_in(dir.path(), "many");
  ASSERT_TRUE(core);
  auto log = std::make_shared<CoreLog>();
  std::thread reader(read_core_output, log, std::move(*core->take_stderr()));
  EXPECT_TRUE(testing::wait_until([&] { return !log->lines().empty() && log->lines().back() == "line 45"; }));
  kill_core(core);
  reader.join();  // the kill ends the stream
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 6");
}

TEST(Reader, Utf8Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain \x1b[31mFATAL\x1b[0m", true},
      {"кириллица ☃ \xF0\x9F\x98\x80", true},
      {"\xff", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x98", false},          // cut short
      {"\xE2\x28\xA1", false},      // bad continuation
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

}  // namespace
}  // namespace twvpn_desktop
