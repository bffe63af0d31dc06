// Message channels: line cutting, composition with the current command, the output modes,
// and the growable text buffer behind them.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "arg/arg_fixture.h"
#include "arg/argctime.h"
#include "arg/argparse.h"
#include "arg/args.h"
#include "arg/messages.h"

namespace hazeview::testing {
namespace {

// Sets or removes VXENV_TEXT for the duration of a scope.
class ScopedFramingVariable {
 public:
  // Records whether VXENV_TEXT was set, and its old text, before changing it. A null value removes
  // the variable. An empty string leaves it defined but empty, which the cases below treat as a
  // separate framing choice.
  explicit ScopedFramingVariable(const char* value) {
    const char* old = std::getenv("VXENV_TEXT");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv("VXENV_TEXT", value, 1);
    } else {
      unsetenv("VXENV_TEXT");
    }
  }
  // Puts back the saved text, or removes the variable if it was absent at construction. This keeps
  // one case's setting from leaking into the next loop iteration or into later tests.
  ~ScopedFramingVariable() {
    if (had_) {
      setenv("VXENV_TEXT", old_.c_str(), 1);
    } else {
      unsetenv("VXENV_TEXT");
    }
  }

 private:
  // Needed next to old_ because an empty old_ cannot by itself tell "unset" apart from "set to the
  // empty string".
  bool had_ = false;
  std::string old_;
};

class MessagesTest : public ArgTest {
 protected:
  // Makes "ABC" the current command.
  void select_abc() {
    // ASSERT macros only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test when parsing or selection fails.
    const int h = arg_parse("ABC DEF K=1");
    ASSERT_GT(h, 0);
    ASSERT_EQ(arg_select(h), 0);
  }
};

// Modes 0, 6 and -1 write nothing, and 2 and 3 write plain lines. Mode 4 writes fixed 80-byte
// records without a newline, and 5 ends lines with CR LF. Only mode 1 adds the four-byte prefix,
// and only when VXENV_TEXT is set and non-empty. Trailing blanks of the message are dropped, so
// "done  " comes out as "done".
TEST_F(MessagesTest, InformationLinesInEveryMode) {
  ASSERT_NO_FATAL_FAILURE(select_abc());
  set_user_common_word_for_test(kFramingWord, 9);
  // "ABC: done" is 9 bytes, so the record is padded with 71 blanks to reach 80. In the long case,
  // "ABC: " plus 75 y's fills the 80 bytes and the other 25 y's are cut.
  const std::string record_done = "ABC: done" + std::string(80 - 9, ' ');
  struct Case {
    int mode;
    const char* framing;  // VXENV_TEXT
    std::string message;
    std::string bytes;
  };
  const Case cases[] = {
      {0, "1", "done  \n", ""},
      {6, "1", "done  \n", ""},
      {-1, "1", "done  \n", ""},
      {1, nullptr, "done  \n", "ABC: done\n"},
      {1, "", "done  \n", "ABC: done\n"},  // defined but empty: not framed
      {1, "1", "done  \n", std::string("\x02\x09\x03\x07", 4) + "ABC: done\n"},
      {1, "1", "all UNDONE\n", std::string("\x02\x09\x03\x07", 4) + "ABC: all UNDONE\n"},
      {1, "1", "Done.\n", std::string("\x02\x09\x03\x07", 4) + "ABC: Done.\n"},
      {1, "1", "dOnE\n", std::string("\x02\x09\x03\x0e", 4) + "ABC: dOnE\n"},
      {1, "1", "\n", std::string("\x02\x09\x03\x0e", 4) + "ABC:\n"},
      {2, nullptr, "done  \n", "ABC: done\n"},
      {3, nullptr, "done  \n", "ABC: done\n"},
      {4, nullptr, "done  \n", record_done},
      {4, nullptr, std::string(100, 'y') + "\n", "ABC: " + std::string(75, 'y')},
      {5, nullptr, "done  \n", "ABC: done\r\n"},
      {2, nullptr, "two\nlines\n", "ABC: two\nABC: lines\n"},
  };
  // Order matters here: the variable is set before the reset so that the reset's single
  // examination sees this case's value.
  for (const Case& c : cases) {
    ScopedFramingVariable framing(c.framing);
    messages_reset_for_test();  // the variable is examined once per process
    // The reset also clears the user common words, as UserCommonAreas shows, so the framing word
    // has to be stored again after it. Its value, 9 here and 5 in the error test, is the second
    // byte of the framed prefix.
    set_user_common_word_for_test(kFramingWord, 9);
    ChannelCapture capture;
    capture.attach_info(c.mode);
    info_message("%s", c.message.c_str());
    // Failures are tagged with the mode and message, since many cases share the same expected
    // bytes.
    EXPECT_EQ(capture.read_all(), c.bytes) << c.mode << " " << c.message;
  }
}

// Error lines use "ABC*" where information lines use "ABC:", expand the format arguments and trim
// trailing blanks. "ABC* done, failed" is 17 bytes, so the mode-4 record gets 63 blanks of
// padding.
TEST_F(MessagesTest, ErrorLinesInEveryMode) {
  ASSERT_NO_FATAL_FAILURE(select_abc());
  struct Case {
    int mode;
    const char* framing;
    std::string bytes;
  };
  const Case cases[] = {
      {0, "1", ""},
      {1, "1", std::string("\x02\x05\x03\x0e", 4) + "ABC* done, failed\n"},  // always 14
      {2, nullptr, "ABC* done, failed\n"},
      {4, nullptr, "ABC* done, failed" + std::string(80 - 17, ' ')},
      {5, nullptr, "ABC* done, failed\r\n"},
  };
  for (const Case& c : cases) {
    ScopedFramingVariable framing(c.framing);
    messages_reset_for_test();
    set_user_common_word_for_test(kFramingWord, 5);
    ChannelCapture capture;
    capture.attach_error(c.mode);
    error_message("done, %s   \n", "failed");
    EXPECT_EQ(capture.read_all(), c.bytes) << c.mode;
  }
}

// No command is selected and no reset happens inside this test, so the answer from the first
// message still decides framing after the scope restores the variable.
TEST_F(MessagesTest, FramingVariableIsExaminedOnce) {
  ChannelCapture capture;
  {
    ScopedFramingVariable framing("yes");
    capture.attach_info(1);
    info_message("one\n");
  }
  info_message("two\n");  // the variable is gone, the kept answer stays
  EXPECT_EQ(capture.read_all(), std::string("\x02\x00\x03\x0e", 4) + "Unknown command: one\n" +
                                    std::string("\x02\x00\x03\x0e", 4) +
                                    "Unknown command: two\n");
}

// Text without a newline stays pending, separately for each channel, until a newline arrives. A
// newline emits everything up to it and keeps the rest, such as "next", pending.
TEST_F(MessagesTest, PartialLinesAreHeldBack) {
  ASSERT_NO_FATAL_FAILURE(select_abc());
  ChannelCapture info;
  ChannelCapture error;
  info.attach_info(2);
  error.attach_error(2);
  info_message("par");
  error_message("held");
  EXPECT_EQ(info.read_all(), "");
  info_message("tial %d", 42);
  EXPECT_EQ(info.read_all(), "");
  // The newline completes "partial 42", and "next" becomes the new pending text.
  info_message("\nnext");
  EXPECT_EQ(info.read_all(), "ABC: partial 42\n");
  info_message("\n");
  EXPECT_EQ(info.read_all(), "ABC: next\n");
  EXPECT_EQ(error.read_all(), "");  // the channels hold their text apart
  error_message(" back\n");
  EXPECT_EQ(error.read_all(), "ABC* held back\n");

  // A 10000-byte line comes out whole in mode 2, so pending text is not cut at a fixed size.
  const std::string long_text(10000, 'z');
  info_message("%s\n", long_text.c_str());
  EXPECT_EQ(info.read_all(), "ABC: " + long_text + "\n");
}

// The prefix follows whatever table is current at each call. A current table without positional
// argument 0 gives "Unknown command", and so does freeing the selected table.
TEST_F(MessagesTest, CommandName) {
  ChannelCapture capture;
  capture.attach_info(2);
  info_message("a\n");
  const int h = arg_parse("K=1");  // no positional argument 0
  ASSERT_EQ(arg_select(h), 0);
  info_message("b\n");
  const int g = arg_parse("GRP DESC");
  ASSERT_EQ(arg_select(g), 0);
  info_message("c\n");
  arg_free(g);
  info_message("d\n");
  EXPECT_EQ(capture.read_all(),
            "Unknown command: a\nUnknown command: b\nGRP: c\nUnknown command: d\n");
}

// report_failure writes its message line and then a location line. Here the module is cut from 60
// to 50 characters and the item from 45 to 40. report_memory_failure writes "Failed <call> for
// size <n>" followed by the same kind of location line.
TEST_F(MessagesTest, FailureReportLayout) {
  ChannelCapture capture;
  capture.attach_error(2);
  const std::string module(60, 'm');
  const std::string item(45, 'i');
  report_failure(module.c_str(), item.c_str(), 123, "what went wrong");
  report_memory_failure("argutil", "realloc", 7, 4096);
  EXPECT_EQ(capture.read_all(),
            "Unknown command* what went wrong\n"
            "Unknown command* (" + std::string(50, 'm') + "): " + std::string(40, 'i') +
                " ERROR at line 123\n"
                "Unknown command* Failed realloc for size 4096\n"
                "Unknown command* (argutil): realloc ERROR at line 7\n");
}

// In the server nothing sets a mode: no diagnostic reaches standard output or error.
TEST_F(MessagesTest, NothingIsWrittenWithoutAMode) {
  // Standard output and error both go into one pipe, every writing call runs, and then the
  // original descriptors are restored.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  dup2(fds[1], 1);
  dup2(fds[1], 2);
  info_message("information\n");
  error_message("error\n");
  report_failure("argparse", "parameter", 1, "report");
  int day = 0;
  token_to_day("2005/1/2", &day);  // writes its year line on the error channel
  arg_parse("'unterminated");
  arg_next_token("x", nullptr, nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  // This is the last open write end of the pipe. Without closing it, the read below would block
  // instead of returning 0 when nothing was written.
  close(fds[1]);
  char buf[256];
  // A single read suffices: 0 means end of file with nothing written, and any bytes that did
  // arrive are printed with the failure.
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(user_common_word(kInfoModeWord), 0);
  EXPECT_EQ(user_common_word(kErrorFdWord), 0);
  EXPECT_EQ(user_common_word(5), 0);
}

// Negative indices can be set directly. A positive index reads 0 until the test setter stores to
// it, and the reset clears both areas.
TEST_F(MessagesTest, UserCommonAreas) {
  set_user_common_word_for_test(-3, 11);
  EXPECT_EQ(user_common_word(-3), 11);
  EXPECT_EQ(user_common_word(0), 0);
  EXPECT_EQ(user_common_word(3), 0);  // the positive area does not exist
  set_user_common_word_for_test(3, 12);
  EXPECT_EQ(user_common_word(3), 12);
  messages_reset_for_test();
  EXPECT_EQ(user_common_word(-3), 0);
  EXPECT_EQ(user_common_word(3), 0);
}

// Capacity starts at 128 and stays a multiple of 128 that is strictly greater than length, which
// leaves room for the terminating NUL checked below.
TEST_F(MessagesTest, TextBuffers) {
  TextBuffer b = text_buffer_new();
  EXPECT_EQ(b.capacity(), 128);
  EXPECT_EQ(b.length, 0);
  struct Step {
    const char* what;
    int (*op)(TextBuffer*);
    int code;
    const char* text;
    long capacity;
  };
  // The steps run in order on the same buffer b, each starting from the previous result. Inserting
  // 2 bytes from a null source at position 3 puts NULs there, so c_str stops at "bye"; erasing
  // them restores "bye world". Position 13 is past length 12, and 10+3 runs past it, so both are
  // refused with -1 and the text stays unchanged. A resize to 127 fits in 128, but 128 plus its
  // NUL needs 256. Shrinking to 3 keeps capacity 256.
  const Step steps[] = {
      {"set", [](TextBuffer* t) { return text_buffer_set(t, "hello", 5); }, 0, "hello", 128},
      {"append", [](TextBuffer* t) { return text_buffer_append(t, " world", 6); }, 0,
       "hello world", 128},
      {"replace middle", [](TextBuffer* t) { return text_buffer_replace(t, 0, 5, "bye", 3); },
       0, "bye world", 128},
      {"insert NULs", [](TextBuffer* t) { return text_buffer_replace(t, 3, 0, nullptr, 2); }, 0,
       "bye", 128},
      {"erase", [](TextBuffer* t) { return text_buffer_replace(t, 3, 2, "", 0); }, 0,
       "bye world", 128},
      {"self source", [](TextBuffer* t) { return text_buffer_append(t, t->data.data(), 3); },
       0, "bye worldbye", 128},
      {"bad position", [](TextBuffer* t) { return text_buffer_replace(t, 13, 0, "x", 1); }, -1,
       "bye worldbye", 128},
      {"bad count", [](TextBuffer* t) { return text_buffer_replace(t, 10, 3, "x", 1); }, -1,
       "bye worldbye", 128},
      {"resize to 127", [](TextBuffer* t) { return text_buffer_resize(t, 127); }, 0,
       "bye worldbye", 128},
      {"resize to 128", [](TextBuffer* t) { return text_buffer_resize(t, 128); }, 0,
       "bye worldbye", 256},
      {"resize to 3", [](TextBuffer* t) { return text_buffer_resize(t, 3); }, 0, "bye", 256},
      {"negative", [](TextBuffer* t) { return text_buffer_resize(t, -1); }, -1, "bye", 256},
      {"grow by set", [](TextBuffer* t) {
         // 300 bytes plus the NUL need more than 256, so the capacity grows to 384, the next
         // multiple of 128.
         const std::string big(300, 'q');
         return text_buffer_set(t, big.c_str(), 300);
       }, 0, nullptr, 384},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.op(&b), s.code) << s.what;
    if (s.text != nullptr) {
      EXPECT_STREQ(b.data.c_str(), s.text) << s.what;
    }
    EXPECT_EQ(b.capacity(), s.capacity) << s.what;
    EXPECT_EQ(b.capacity() % 128, 0) << s.what;
    // Length must stay below capacity after every step, including the refused ones.
    EXPECT_LT(b.length, b.capacity()) << s.what;
    EXPECT_EQ(b.data[static_cast<size_t>(b.length)], '\0') << s.what;
  }
  // The last step's text is checked here, because it is too long for the table's C string.
  EXPECT_EQ(b.length, 300);
  EXPECT_EQ(b.data.substr(0, 300), std::string(300, 'q'));
}

}  // namespace
}  // namespace hazeview::testing
