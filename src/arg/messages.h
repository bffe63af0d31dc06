// Message channels of the command-text library: printf-like information and error
// channels, formatted into growable buffers, cut into lines, prefixed with the current
// command's name and written in the output mode set in the user common words. In the
// server nothing sets a mode, so every line is formatted and then dropped.
#ifndef HAZEVIEW_ARG_MESSAGES_H_
#define HAZEVIEW_ARG_MESSAGES_H_

#include <string>

namespace hazeview {

// Growable NUL-terminated text; capacity always a multiple of 128.
struct TextBuffer {
  std::string data;  // size() == capacity; NUL at length and beyond
  long length = 0;
  long capacity() const { return static_cast<long>(data.size()); }
};

// Returns a new buffer of capacity 128, length 0.
TextBuffer text_buffer_new();
// Resizes to length n (growing capacity to n + 1 rounded up to 128). Returns 0 or -1.
int text_buffer_resize(TextBuffer* buf, long n);
// Replaces n characters at pos with m characters from src (m NULs when src is null).
// Returns 0 or -1 (buffer unchanged).
int text_buffer_replace(TextBuffer* buf, long pos, long n, const char* src, long m);
// Replaces the whole content / appends. Return 0 or -1.
int text_buffer_set(TextBuffer* buf, const char* src, long m);
int text_buffer_append(TextBuffer* buf, const char* src, long m);

// The two channels; format as vfprintf does.
void info_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed check of a library module: the specific line (already formatted), "\n",
// then the location line "(%.*s): %.*s ERROR at line %d\n" on the error channel.
void report_failure(const char* module, const char* item, int line, const char* what);

// Returns the text formatted as vsnprintf does, without a length limit ("" when no memory).
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed allocation of a library module: "OUT OF MEMORY\n" on the information
// channel, then "Failed <item> for size <size>" through report_failure.
void report_memory_failure(const char* module, const char* item, int line, long size);

// User common words (index <= 0: negative area, > 0: positive area). Nothing in the
// server creates an area, so every word reads 0.
int user_common_word(int index);
// Test hook: sets a word (creating its area). messages_reset_for_test() removes both areas,
// the channels' held text, and the kept answer about VXENV_TEXT.
void set_user_common_word_for_test(int index, int value);
void messages_reset_for_test();

// User common indices read by the sinks.
constexpr int kInfoModeWord = -32;
constexpr int kErrorModeWord = -33;
constexpr int kInfoFdWord = -36;
constexpr int kErrorFdWord = -37;
constexpr int kFramingWord = -45;

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_MESSAGES_H_
