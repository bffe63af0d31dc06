// Typed argument fetch: a keyword's value at a position as an integer, real, day, time of
// day or text, with a default and a range test. Results combine the source (0 default,
// 1000 from the command) with the converter's code; see codes.h.
#ifndef HAZEVIEW_ARG_ARGFETCH_H_
#define HAZEVIEW_ARG_ARGFETCH_H_

namespace hazeview {

// Text of the argument, or def when absent (def itself is handed back, not a copy).
// Returns 0 (default), 1000 (from the command), or a lookup failure (kBadParameter).
int arg_fetch_text(int handle, const char* keyword, int position, const char* def,
                   const char** value);

// Integer (token_to_int). min > max switches the range test off. text, when given,
// receives the converted text (a pointer into the table or to the default text buffer).
int arg_fetch_int(int handle, const char* keyword, int position, int def, int min, int max,
                  int* value, const char** text = nullptr);
// Day as yyyyddd (token_to_day).
int arg_fetch_day(int handle, const char* keyword, int position, int def, int min, int max,
                  int* value, const char** text = nullptr);
// Time of day as hhmmss (token_to_hhmmss).
int arg_fetch_time(int handle, const char* keyword, int position, int def, int min, int max,
                   int* value, const char** text = nullptr);
// Real in decimal or sexagesimal notation (token_to_sexagesimal).
int arg_fetch_double(int handle, const char* keyword, int position, double def, double min,
                     double max, double* value, const char** text = nullptr);

// ---- number converters (module "argcnum"); only the first word of a token counts ----

// Skips leading blanks; stores the word's start and end (one past) and returns its length.
int first_word(const char* text, const char** start, const char** end);
// Integer: 100 decimal or whole real, 110 hexadecimal ($...), -101, -102 (rounded value
// stored), -103, -109, -111, -113.
int token_to_int(const char* token, int* value);
// Real: 200, 210 ($hex), -201, -203, -209, -211, -213.
int token_to_double(const char* token, double* value);
// Hexadecimal with optional "$": 10, -11, -13, -19.
int token_to_hex(const char* token, int* value);

// Leading-decimal conversion as atoi does (white space, sign, digits; 0 otherwise),
// without undefined behaviour on overflow (the value wraps to 32 bits).
int leading_decimal(const char* text);

}  // namespace hazeview

#endif  // HAZEVIEW_ARG_ARGFETCH_H_
