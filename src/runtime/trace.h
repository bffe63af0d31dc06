// Trace output: with TRACE=n (n != 0) in the request, every stage writes human-readable
// lines to the file "trce" in the working directory, each ending in CR LF.
#ifndef HAZEVIEW_RUNTIME_TRACE_H_
#define HAZEVIEW_RUNTIME_TRACE_H_

namespace hazeview {

// The server's name, first argument of every trace line.
constexpr const char kServerName[] = "HAZEVIEW";

// Parses text on its own, fetches TRACE value 1 (default 0), sets and returns the level.
// A text that does not parse gives 0 and leaves the level unchanged.
int read_trace_level(const char* text);
// Sets the trace level (0 = off; any other value = on).
void set_trace_level(int level);
// Returns the current trace level.
int trace_level();
// Writes text as one trace line when tracing is on. Returns -1 for a null or empty text,
// else the text's length. errno is preserved.
int trace_line(const char* text);
// Writes the first n characters (trailing blanks dropped, cut at NUL) as one trace line
// when tracing is on. Returns n, or -1 for a null text.
int trace_text(const char* text, long n);
// Formats like printf and writes the result with trace_line; does nothing (no formatting)
// when tracing is off.
void tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test hook: closes the trace file and forgets it, level 0.
void trace_reset_for_test();

}  // namespace hazeview

#endif  // HAZEVIEW_RUNTIME_TRACE_H_
