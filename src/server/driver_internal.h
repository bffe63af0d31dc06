// Driver internals shared with its tests: how intake and the driver store the command line
// in the transaction record.
#ifndef HAZEVIEW_SERVER_DRIVER_INTERNAL_H_
#define HAZEVIEW_SERVER_DRIVER_INTERNAL_H_

#include <string>

#include "runtime/record.h"

namespace hazeview {

// Arguments after the program name: six identity numbers and the request text.
constexpr int kServerArguments = 7;
// Exit status for a command line with fewer arguments.
constexpr int kExitUsage = 2;
// Exit status after a silent exit (reported as 255).
constexpr int kExitSilent = -1;

// Intake's words from arguments 1 to 6 (argv[1] .. argv[6]): word 0, 3 and 8 by integer
// conversion (0 when the text does not convert), words 1, 4 and 9 by leading-decimal
// conversion; word 40 := 0.
void store_identity_words(char* const* argv, TransactionRecord* record);
// Intake's request text field: words 10-39 blanks and then the first 120 characters of
// text; the message field (words 43-60) 72 blanks.
void store_request_text_blank_filled(const std::string& text, TransactionRecord* record);
// The driver's second copy: words 10-39 the first 120 characters of text, the rest NUL
// bytes (no terminator when text has 120 characters or more).
void store_request_text_bounded(const std::string& text, TransactionRecord* record);
// Re-stores words 3 and 8 from arguments 3 and 5 by leading-decimal conversion.
void restore_identity_words(char* const* argv, TransactionRecord* record);

}  // namespace hazeview

#endif  // HAZEVIEW_SERVER_DRIVER_INTERNAL_H_
