// The client channel: the one way bytes reach the client (descriptor 1), with the write
// time-out, and the 96-byte closing reply that ends every request. Also the byte-order
// helpers of the wire.
#ifndef HAZEVIEW_RUNTIME_CHANNEL_H_
#define HAZEVIEW_RUNTIME_CHANNEL_H_

#include <cstdint>

#include "runtime/record.h"

namespace hazeview {

// Sends n bytes to descriptor 1. Returns 0 (n == 0 too), -1 for n < 0 (nothing sent).
// When the bytes cannot all be sent, writes the "sxsend: v0orvewrite(" line on standard
// error and ends the process with status 0; the caller never sees a partial send.
int send_bytes(long n, const void* data);

// Sends the closing reply of record (converting word 42 to network order), traces a
// failure message, then writes the log record (write_log_record).
void send_closing_reply(TransactionRecord* record);
// The driver's wrapper: -1 and nothing done for a null record, else 0 after sending.
int send_closing_reply_checked(TransactionRecord* record);

// Reverses the bytes of each of n 32-bit words in place. Returns -1 for a null buffer,
// else 0 (nothing done for n <= 0).
int swap_words(void* buffer, long n);
// Reverses the two bytes of each of n 16-bit values in place. Returns -1 / 0 likewise.
int swap_halfwords(void* buffer, long n);
// True when each of the word's four bytes is a letter, digit, punctuation or the space.
bool is_text_word(uint32_t word);

// Test hook: descriptor used as the client channel (default 1).
void set_client_descriptor_for_test(int fd);

}  // namespace hazeview

#endif  // HAZEVIEW_RUNTIME_CHANNEL_H_
