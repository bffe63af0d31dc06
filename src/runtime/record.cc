// The transaction record's failure store.

#include "runtime/record.h"

#include <cstring>

namespace hazeview {

void record_fail(TransactionRecord* r, int code, const char* message) {
  if (r == nullptr) return;
  r->words[kWordReturnCode] = code;
  if (message == nullptr) message = "";
  // The text and its NUL must fit the 72-byte field; the blanks behind the NUL stay.
  size_t len = strnlen(message, kMessageBytes - 1);
  char* field = record_bytes(r, kWordMessage);
  std::memcpy(field, message, len);
  field[len] = '\0';
}

}  // namespace hazeview
