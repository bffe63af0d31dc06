// The information and error channels: printf-like formatting into a held buffer per
// channel, cutting into lines, composing each line with the current command's name, and
// writing it in the output mode the user common words select.
#include "arg/messages.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "arg/args.h"
#include "arg/codes.h"
#include "arg/fs.h"

namespace hazeview {
namespace {

// Formats each message with vsnprintf and appends it to the channel's held TextBuffer, then hands
// every complete line to sink. sink prefixes the current command's name and takes the mode and
// file descriptor from the user common words; output_line writes the result. Text without a final
// newline stays held until a later message completes it. A busy flag drops any message issued
// while a channel is already writing, so failure reports raised during output cannot recurse. The
// TextBuffer functions keep the text length below capacity() with a NUL after the text, and grow
// storage to multiples of kCapacityStep.
constexpr long kCapacityStep = 128;
constexpr int kModeNone = 0;
constexpr int kModeFramed = 1;
constexpr int kModePlain = 2;
constexpr int kModePlainAlso = 3;
constexpr int kModeRecord = 4;
constexpr int kModeCrLf = 5;
// Record mode writes exactly this many bytes per line: longer lines are cut, shorter ones are
// padded with blanks, and no newline follows.
constexpr long kRecordWidth = 80;
constexpr char kFrameStart = 2;
constexpr char kFrameSecond = 3;
constexpr int kFramingDone = 7;
constexpr int kFramingOther = 14;
constexpr int kLocationPrecisionModule = 50;
constexpr int kLocationPrecisionItem = 40;
constexpr char kUnknownCommand[] = "Unknown command";

enum class Channel { kInfo, kError };

// In an area that was never set, every word reads as 0; user_common_word also returns 0 for a word
// that was never set.
struct UserCommonArea {
  bool exists = false;
  std::map<int, int> words;
};

struct MessageState {
  TextBuffer info = text_buffer_new();
  TextBuffer error = text_buffer_new();
  UserCommonArea negative;
  UserCommonArea positive;
  int framed_text = -1;  // VXENV_TEXT: -1 not examined yet, else 0 or 1
  bool busy = false;     // a sink reporting through a channel must not recurse
};

MessageState& state() {
  static MessageState s;
  return s;
}

// Always strictly above n, leaving room for the terminating NUL: 0 and 127 give 128, and 128 gives
// 256.
long round_up_capacity(long n) { return (n / kCapacityStep + 1) * kCapacityStep; }

bool framed_text_enabled() {
  MessageState& s = state();
  if (s.framed_text < 0) {
    const char* v = std::getenv("VXENV_TEXT");
    // Read once. A later change to VXENV_TEXT has no effect until messages_reset_for_test sets
    // this back to -1.
    s.framed_text = (v != nullptr && v[0] != '\0') ? 1 : 0;
  }
  return s.framed_text == 1;
}

void write_bytes(int fd, const char* data, size_t n) {
  // Write errors of the sinks are ignored; only an interrupted call is retried.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a partial write, the loop advances past the bytes already written and writes the rest.
    data += w;
    n -= static_cast<size_t>(w);
  }
}

std::string current_command_name() {
  const char* name = nullptr;
  // Text 0 of the current command's positional entry. No current command, no text or the marker x
  // each give Unknown command.
  if (arg_get_text(0, nullptr, 0, &name) == kArgFound && name != nullptr) return name;
  return kUnknownCommand;
}

void output_line(int mode, int fd, int second_framing, const std::string& line) {
  // Trailing blanks are left out of the output in every mode.
  const size_t len = static_cast<size_t>(
      trimmed_length(line.c_str(), static_cast<long>(line.size())));
  switch (mode) {
    case kModeFramed:
      // Without a non-empty VXENV_TEXT, framed mode writes the same way as plain mode.
      if (framed_text_enabled()) {
        std::string framed;
        framed.push_back(kFrameStart);
        // A framed line is byte kFrameStart, the low byte of the framing user common word, byte
        // kFrameSecond, second_framing, the trimmed text and a newline.
        framed.push_back(static_cast<char>(user_common_word(kFramingWord)));
        framed.push_back(kFrameSecond);
        framed.push_back(static_cast<char>(second_framing));
        framed.append(line, 0, len);
        framed.push_back('\n');
        write_bytes(fd, framed.data(), framed.size());
        return;
      }
      [[fallthrough]];
    case kModePlain:
    case kModePlainAlso:
      // An empty line still produces a newline.
      if (len > 0) write_bytes(fd, line.data(), len);
      write_bytes(fd, "\n", 1);
      return;
    case kModeRecord: {
      std::string record(line, 0, std::min<size_t>(len, kRecordWidth));
      record.resize(kRecordWidth, ' ');
      write_bytes(fd, record.data(), record.size());
      return;
    }
    case kModeCrLf:
      write_bytes(fd, line.data(), len);
      write_bytes(fd, "\r\n", 2);
      return;
    default:
      return;  // mode 0 or unknown: nothing
  }
}

void sink(Channel channel, const char* text, long n) {
  // line holds the text without its newline; n is the length channel_write found for it.
  const std::string line(text, static_cast<size_t>(n));
  std::string composed = current_command_name();
  int second_framing = kFramingOther;
  int mode = kModeNone;
  int fd = -1;
  if (channel == Channel::kInfo) {
    composed += ": ";
    composed += line;
    // Only the message is searched, not the command name, and the three spellings match anywhere
    // in it, for example inside Undone.
    if (line.find("DONE") != std::string::npos || line.find("Done") != std::string::npos ||
        line.find("done") != std::string::npos) {
      second_framing = kFramingDone;
    }
    mode = user_common_word(kInfoModeWord);
    fd = user_common_word(kInfoFdWord);
  } else {
    // Error text has its trailing blanks cut before it is composed; info text keeps them until
    // output_line trims the composed line.
    composed += "* ";
    composed.append(line, 0,
                    static_cast<size_t>(trimmed_length(line.c_str(), static_cast<long>(n))));
    mode = user_common_word(kErrorModeWord);
    fd = user_common_word(kErrorFdWord);
  }
  output_line(mode, fd, second_framing, composed);
}

void channel_write(Channel channel, const char* format, va_list args) {
  MessageState& s = state();
  // A message issued while writing, such as a report from inside sink, is dropped rather than
  // nested.
  if (s.busy) return;
  s.busy = true;
  try {
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures the length; va_copy keeps args usable for the second, writing
    // pass.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n >= 0) {
      std::vector<char> scratch(static_cast<size_t>(n) + 1);
      std::vsnprintf(scratch.data(), scratch.size(), format, args);
      TextBuffer& buf = channel == Channel::kInfo ? s.info : s.error;
      if (text_buffer_append(&buf, scratch.data(), n) == 0) {
        // Hand over every complete line, then drop them from the front in one step.
        long done = 0;
        for (;;) {
          const char* start = buf.data.data() + done;
          // Searches from done to the buffer length, and bytes after the last newline stay held: a
          // held "a\nbc" sends a and keeps bc.
          const void* nl = std::memchr(start, '\n', static_cast<size_t>(buf.length - done));
          if (nl == nullptr) break;
          const long len = static_cast<const char*>(nl) - start;
          try {
            sink(channel, start, len);
          } catch (const std::bad_alloc&) {
            // A failed allocation drops this line only.
          }
          done += len + 1;
        }
        // A single replace removes all the lines handed over, so the kept tail is moved only once.
        if (done > 0) text_buffer_replace(&buf, 0, done, nullptr, 0);
      }
    }
  } catch (const std::bad_alloc&) {
    // A failed allocation drops the line.
  }
  s.busy = false;
}

}  // namespace

TextBuffer text_buffer_new() {
  TextBuffer b;
  b.data.assign(static_cast<size_t>(kCapacityStep), '\0');
  return b;
}

int text_buffer_resize(TextBuffer* buf, long n) {
  if (buf == nullptr || n < 0) return -1;
  // Grows when n would leave no room for the terminator after the text.
  if (n >= buf->capacity()) {
    try {
      buf->data.resize(static_cast<size_t>(round_up_capacity(n)), '\0');
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  if (n > buf->length) {
    std::memset(&buf->data[static_cast<size_t>(buf->length)], 0,
                static_cast<size_t>(n - buf->length));
  } else if (n < buf->length) {
    std::memset(&buf->data[static_cast<size_t>(n)], 0, static_cast<size_t>(buf->length - n));
  }
  buf->data[static_cast<size_t>(n)] = '\0';
  buf->length = n;
  return 0;
}

int text_buffer_replace(TextBuffer* buf, long pos, long n, const char* src, long m) {
  // pos and pos + n must lie within the current text; m bytes from src take the place of those n
  // bytes.
  if (buf == nullptr || pos < 0 || n < 0 || m < 0 || pos > buf->length ||
      n > buf->length - pos) {
    return -1;
  }
  // Example: length 10, pos 4, n 2 and m 5 give new_length 13, and the 4 tail bytes move from
  // offset 6 to offset 9.
  const long new_length = buf->length - n + m;
  const long tail = buf->length - pos - n;
  char* data = buf->data.data();
  // A source anywhere in the buffer's storage counts as aliased, so text taken from the buffer
  // itself is copied before memmove can shift it.
  const bool aliased = src != nullptr && src >= data && src < data + buf->capacity();
  try {
    if (new_length < buf->capacity()) {
      // Fits: edit in place. Only a source inside the buffer needs a copy first.
      std::string copy;
      if (aliased) {
        copy.assign(src, static_cast<size_t>(m));
        src = copy.data();
      }
      std::memmove(data + pos + m, data + pos + n, static_cast<size_t>(tail));
      if (src != nullptr) {
        std::memcpy(data + pos, src, static_cast<size_t>(m));
      } else {
        // A null source inserts m zero bytes.
        std::memset(data + pos, 0, static_cast<size_t>(m));
      }
      // Bytes freed by shrinking are zeroed, so nothing stale remains past the new end.
      if (new_length < buf->length) {
        std::memset(data + new_length, 0, static_cast<size_t>(buf->length - new_length));
      }
      data[new_length] = '\0';
    } else {
      // Grow: build the new storage completely before touching the buffer, so that a
      // failure leaves it as it was.
      std::string next(static_cast<size_t>(round_up_capacity(new_length)), '\0');
      std::memcpy(next.data(), data, static_cast<size_t>(pos));
      if (src != nullptr) std::memcpy(next.data() + pos, src, static_cast<size_t>(m));
      std::memcpy(next.data() + pos + m, data + pos + n, static_cast<size_t>(tail));
      buf->data.swap(next);
    }
    buf->length = new_length;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int text_buffer_set(TextBuffer* buf, const char* src, long m) {
  if (buf == nullptr) return -1;
  // Replaces the whole text.
  return text_buffer_replace(buf, 0, buf->length, src, m);
}

int text_buffer_append(TextBuffer* buf, const char* src, long m) {
  if (buf == nullptr) return -1;
  // Inserts at the end, replacing nothing.
  return text_buffer_replace(buf, buf->length, 0, src, m);
}

void info_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  channel_write(Channel::kInfo, format, args);
  va_end(args);
}

void error_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  channel_write(Channel::kError, format, args);
  va_end(args);
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result;
  // A failed or empty format gives "". Passing size n + 1 lets vsnprintf place its NUL where the
  // string keeps its terminator.
  if (n > 0) {
    try {
      result.resize(static_cast<size_t>(n));
      std::vsnprintf(result.data(), static_cast<size_t>(n) + 1, format, args);
    } catch (const std::bad_alloc&) {
      result.clear();
    }
  }
  va_end(args);
  return result;
}

void report_failure(const char* module, const char* item, int line, const char* what) {
  // what is held without a newline until the next call ends it, so a what with no newline becomes
  // one error line. The location line follows, with module cut to 50 and item to 40 characters.
  error_message("%s", what != nullptr ? what : "");
  error_message("\n");
  error_message("(%.*s): %.*s ERROR at line %d\n", kLocationPrecisionModule,
                module != nullptr ? module : "", kLocationPrecisionItem,
                item != nullptr ? item : "", line);
}

void report_memory_failure(const char* module, const char* item, int line, long size) {
  // OUT OF MEMORY goes to the info channel; the details follow on the error channel.
  info_message("OUT OF MEMORY\n");
  report_failure(module, item, line,
                 format_text("Failed %s for size %ld", item != nullptr ? item : "", size).c_str());
}

int user_common_word(int index) {
  // Indexes at or below 0 read the negative area and others the positive one; a missing area or
  // word reads as 0.
  const UserCommonArea& area = index <= 0 ? state().negative : state().positive;
  if (!area.exists) return 0;
  const auto it = area.words.find(index);
  return it == area.words.end() ? 0 : it->second;
}

void set_user_common_word_for_test(int index, int value) {
  UserCommonArea& area = index <= 0 ? state().negative : state().positive;
  area.exists = true;
  area.words[index] = value;
}

void messages_reset_for_test() {
  MessageState& s = state();
  // Fresh buffers drop any held partial line.
  s.info = text_buffer_new();
  s.error = text_buffer_new();
  s.negative = UserCommonArea{};
  s.positive = UserCommonArea{};
  s.framed_text = -1;
  s.busy = false;
}

}  // namespace hazeview
