// Shared set-up of the command-text library tests: a fixture that resets the library's
// process-wide state, and a pipe that captures what a message channel writes.
#ifndef HAZEVIEW_TESTS_ARG_ARG_FIXTURE_H_
#define HAZEVIEW_TESTS_ARG_ARG_FIXTURE_H_

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace hazeview::testing {

// 2024-05-10 12:00:00 UTC (day 131 of a leap year), the day the tables are written for.
constexpr std::time_t kTestDay = 1715342400;

// Resets the handle table, the current command, the tokenizer, the message channels and
// the clock before and after each test.
class ArgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A pipe whose write end is given to a channel through the user common words. read_all()
// returns what has been written so far.
class ChannelCapture {
 public:
  ChannelCapture();
  ~ChannelCapture();
  ChannelCapture(const ChannelCapture&) = delete;
  ChannelCapture& operator=(const ChannelCapture&) = delete;
  int write_fd() const { return fds_[1]; }
  // Points the information (or error) channel at this pipe in the given mode.
  void attach_info(int mode);
  void attach_error(int mode);
  std::string read_all();

 private:
  int fds_[2] = {-1, -1};
};

// The texts of every entry of the table of handle, for comparisons.
std::vector<std::vector<std::string>> table_texts(int handle);

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_ARG_ARG_FIXTURE_H_
