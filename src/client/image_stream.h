// Decodes the byte stream the server sends for one request: an optional image (total size,
// directory, navigation, calibration, latitude/longitude entries, image lines) followed by
// the 96-byte closing reply. Every size is checked against the directory.
#ifndef HAZEVIEW_CLIENT_IMAGE_STREAM_H_
#define HAZEVIEW_CLIENT_IMAGE_STREAM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace hazeview {

// The closing reply, decoded to host order.
struct ClosingReply {
  int32_t cpu_time = 0;     // word 41 (0 as sent)
  int32_t return_code = 0;  // word 42
  std::string message;      // up to the NUL, trailing blanks dropped
  uint8_t raw_message[72] = {};
  int32_t start_date = 0;  // as sent (host order of the server)
  int32_t start_time = 0;
  int32_t end_time = 0;
};

// One auxiliary entry (latitude or longitude).
struct AuxEntry {
  uint8_t header[28] = {};  // as received (24 bytes for latitude, 28 for longitude)
  int32_t header_length = 0;
  std::string name;         // characters restored to reading order ("LATITUDE", "LONGITUDE")
  std::vector<float> values;
};

struct DecodedImage {
  bool has_image = false;
  int32_t total_size = 0;                // the first word
  std::vector<uint8_t> image_bytes;      // directory onward, exactly total_size bytes
  int32_t directory[64] = {};            // numeric words in host order; text words as sent
  int32_t navigation[128] = {};          // words 2.. in host order
  std::vector<int32_t> calibration;      // host order (empty with no calibration block)
  AuxEntry latitude, longitude;
  int32_t prefix_length = 0;
  std::vector<std::vector<uint8_t>> line_prefixes;  // one per line
  // values[line][sample * bands + band], decoded from bytes per value (sign-extended)
  std::vector<std::vector<int32_t>> values;
  ClosingReply reply;
};

// Directory words as host-order values (text words returned as their 4 characters).
// Returns the 4 x count characters of words first .. first + count - 1 as sent (NULs
// included), or "" when the range lies outside the 64 words.
std::string directory_text(const int32_t* words, int first, int count);

// Decodes a whole stream. Returns 0, or -1 with *error set to what was wrong (short
// stream, sizes that disagree with the directory, bytes after the reply...). When an image
// stops short and its last 96 bytes are a failure reply (the server gave up part-way),
// out->reply holds that reply and *error quotes it.
int decode_stream(const std::vector<uint8_t>& stream, DecodedImage* out, std::string* error);

// Incremental form for a socket: reads from fd until the reply. Returns 0 or -1 with *error.
// progress, when given, is called with (bytes received, total expected or 0).
int read_stream(int fd, DecodedImage* out, std::string* error,
                void (*progress)(long received, long total) = nullptr);

}  // namespace hazeview

#endif  // HAZEVIEW_CLIENT_IMAGE_STREAM_H_
