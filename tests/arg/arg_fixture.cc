/*
 * Implements the shared test scaffolding. SetUp and TearDown both call one reset helper, so every
 * test starts and ends with the argument tables, the parser, the message channels and the clock
 * reset, and passing -1 puts the clock back on system time. ChannelCapture owns a pipe whose write
 * end is handed to a channel. table_texts copies the texts of each entry of a handle's table.
 */
#include "arg/arg_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/clock.h"
#include "arg/messages.h"

namespace hazeview::testing {

namespace {
void reset_all() {
  arg_reset_for_test();
  arg_parse_reset_for_test();
  messages_reset_for_test();
  set_clock_for_test(-1);
}
}  // namespace

void ArgTest::SetUp() { reset_all(); }
void ArgTest::TearDown() { reset_all(); }

ChannelCapture::ChannelCapture() {
  if (pipe(fds_) != 0) ADD_FAILURE() << "pipe failed";
  // A non-blocking read end lets read_all stop at the first empty read instead of waiting for a
  // writer that never closes.
  fcntl(fds_[0], F_SETFL, O_NONBLOCK);
}

ChannelCapture::~ChannelCapture() {
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

void ChannelCapture::attach_info(int mode) {
  set_user_common_word_for_test(kInfoModeWord, mode);
  set_user_common_word_for_test(kInfoFdWord, fds_[1]);
}

void ChannelCapture::attach_error(int mode) {
  set_user_common_word_for_test(kErrorModeWord, mode);
  set_user_common_word_for_test(kErrorFdWord, fds_[1]);
}

std::string ChannelCapture::read_all() {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds_[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // An interrupted read is retried; end of data, an empty pipe or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

std::vector<std::vector<std::string>> table_texts(int handle) {
  std::vector<std::vector<std::string>> out;
  const ArgumentTable* table = arg_table(handle);
  if (table == nullptr) return out;
  for (const VxKwArg& e : table->entries) out.push_back(e.texts);
  return out;
}

}  // namespace hazeview::testing
