// The image-stream decoder on streams built here from the format's rules: images of several
// shapes, the reply-only stream, every size that can disagree, and incremental reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/image_stream.h"

namespace hazeview {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes v most significant byte first. Every numeric word of the built stream goes through this
// or set_be32, except the two reply words written by put_le32.
void put_be32(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
// Writes least significant byte first. It is used only for the two words after the reply message,
// and the tests expect those values back unchanged, e.g. 2005123 as start_date.
void put_le32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Sends the float's bit pattern as a big-endian word, so geo_value results can be compared exactly
// after decoding.
void put_float(Bytes* out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put_be32(out, bits);
}
// Copies exactly four bytes and does not stop at a NUL, which lets it write the NUL-padded memo
// words and the all-NUL word 56.
void put_text(Bytes* out, const char* four) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(four[i]));
}
// Overwrites a word already in the buffer. RefusesInconsistentStreams uses it to corrupt one field
// of an otherwise good stream.
void set_be32(Bytes* b, size_t off, uint32_t v) {
  (*b)[off] = static_cast<uint8_t>(v >> 24);
  (*b)[off + 1] = static_cast<uint8_t>(v >> 16);
  (*b)[off + 2] = static_cast<uint8_t>(v >> 8);
  (*b)[off + 3] = static_cast<uint8_t>(v);
}
// Reads back a big-endian word, e.g. the total size at offset 0 or directory word n at 4 + 4 * n.
uint32_t get_be32(const Bytes& b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         uint32_t{b[off + 3]};
}

// What the test stream holds.
struct Shape {
  const char* label;
  // Image size: lines, samples per line, and bytes per stored value (1, 2 or 4 in kShapes).
  int lines, elements, bytes_per_value;
  // Band numbers, counting from 1. Their bits form directory word 18, and they fill the first
  // bytes of each line prefix.
  std::vector<int> bands;
  // Size of the latitude and longitude grids; each grid holds geo_lines * geo_elements floats.
  int geo_lines, geo_elements;
  bool calibration;  // false: the STYPE=VISR layout without calibration block
};

// Gives the bytes in front of each data line: none for a single band, otherwise the band count
// rounded up to a multiple of four, so 2 bands give 4, 3 give 4 and 12 give 12.
int prefix_length(const Shape& s) {
  const int n = static_cast<int>(s.bands.size());
  return n == 1 ? 0 : (n + 3) / 4 * 4;
}
// Value of band slot b of sample e on line l: mixes signs so sign extension shows.
int32_t sample_value(const Shape& s, int l, int e, int b) {
  // Example: l = 0, e = 0, b = 0 gives -40. The casts keep only the low 1 or 2 bytes as a signed
  // value, which is exactly what build_stream writes and what the decoder is expected to
  // sign-extend back.
  const int32_t v = l * 37 + e * 11 + b * 5 - 40;
  if (s.bytes_per_value == 1) return static_cast<int8_t>(v);
  if (s.bytes_per_value == 2) return static_cast<int16_t>(v * 300);
  return v * 100000;
}
// Gives a distinct float per grid (which 0 for latitude, 1 for longitude) and per position. Steps
// of 0.25 and whole numbers are exact in binary, so EXPECT_EQ on the decoded floats holds.
float geo_value(int which, int i, int j) { return which * 100.0f + i + j * 0.25f - 7.5f; }

const char kMemo[33] = "MODIS AEROSOL PRODUCT";  // 21 characters, 11 NULs

// Byte offsets from the stream's first byte, so the 4-byte total size comes before the directory
// at 4 and the navigation at 260. build_stream fills aux, data and reply.
struct Offsets {
  size_t directory = 4, navigation = 4 + 256, aux = 0, data = 0, reply = 0;
};

// Builds the whole stream (total size, image, closing reply) by the format's rules.
Bytes build_stream(const Shape& s, int32_t return_code, const std::string& message,
                   Offsets* where = nullptr) {
  // Bytes in one geolocation grid, four per float.
  const int lalo = s.geo_lines * s.geo_elements * 4;
  // Covers two entries of lalo value bytes plus their headers: 24 for latitude and 28 for
  // longitude, i.e. 16 fixed bytes plus an 8- or 12-byte name, 52 in all.
  const int aux = 2 * lalo + 52;
  const int cal = s.calibration ? 512 : 0;
  // Offsets inside the image start after 256 directory bytes and 512 navigation bytes, i.e. at
  // 768, plus the 512-byte calibration block when there is one.
  const int aux_offset = 768 + cal;
  const int prefix = prefix_length(s);
  const int nbands = static_cast<int>(s.bands.size());
  // Example for "bands 1 2 6, 1 byte": 4 + 8 * 3 * 1 = 28 bytes per line, so 56 bytes for its 2
  // lines.
  const int line_bytes = prefix + s.elements * nbands * s.bytes_per_value;
  const int data = s.lines * line_bytes;
  // Counts everything between the total word and the closing reply. For "bands 1 2 6" this is 256
  // + 512 + 512 + 180 + 56 = 1516, because aux = 2 * 64 + 52.
  const int total = 256 + 512 + cal + aux + data;

  Bytes b;
  put_be32(&b, total);
  // Directory.
  uint32_t band_map = 0;
  // Sets bit band - 1 for each band, e.g. {1, 2, 6} gives 1 + 2 + 32 = 35.
  for (int band : s.bands) band_map += 1u << (band - 1);
  // Writes the directory as 64 words (256 bytes). Words without a case are zero.
  for (int w = 0; w < 64; ++w) {
    switch (w) {
      case 0:
        put_be32(&b, static_cast<uint32_t>(-3));
        break;
      case 1:
        put_be32(&b, 4);
        break;
      case 2:
        put_be32(&b, 104);
        break;
      case 3:
      case 16:
        put_be32(&b, 105123);
        break;
      case 4:
      case 17:
        put_be32(&b, 163500);
        break;
      case 8:
        put_be32(&b, s.lines);
        break;
      case 9:
        put_be32(&b, s.elements);
        break;
      case 10:
        put_be32(&b, s.bytes_per_value);
        break;
      case 11:
      case 12:
        put_be32(&b, 1);
        break;
      case 13:
        put_be32(&b, nbands);
        break;
      case 14:
      case 50:
        put_be32(&b, prefix);
        break;
      case 18:
        put_be32(&b, band_map);
        break;
      case 24:
      case 25:
      case 26:
      case 27:
      case 28:
      case 29:
      case 30:
      case 31:
        // These eight words carry the 32 bytes of kMemo, NUL padding included.
        put_text(&b, kMemo + 4 * (w - 24));
        break;
      case 33:
        // Word 33 is where the data lines begin, counted from the image's first byte rather than
        // the stream's, which is why DecodesImages expects at.data - 4.
        put_be32(&b, aux_offset + aux);
        break;
      case 34:
        put_be32(&b, 256);
        break;
      case 51:
        put_text(&b, s.calibration ? "MOD4" : "VISR");
        break;
      case 52:
        put_text(&b, "RAW ");
        break;
      case 56:
        put_text(&b, s.calibration ? "\0\0\0\0" : "MOD4");
        break;
      case 57:
        put_text(&b, "    ");
        break;
      case 58:
        put_be32(&b, 1);
        break;
      case 59:
        // Word 59 is where the auxiliary entries begin, also counted from the image start, so
        // DecodesImages expects at.aux - 4.
        put_be32(&b, aux_offset);
        break;
      case 60:
        put_be32(&b, 2);
        break;
      case 62:
        // Word 62 is 768, the offset of the calibration block, or 0 when there is none.
        // RefusesInconsistentStreams expects the decoder to check it against word 59.
        put_be32(&b, s.calibration ? 768 : 0);
        break;
      default:
        put_be32(&b, 0);
    }
  }
  // Navigation.
  for (int w = 0; w < 128; ++w) {
    // Writes the navigation block as 128 words (512 bytes).
    switch (w) {
      case 0:
        put_text(&b, "LALO");
        break;
      case 1:
        put_text(&b, "SERV");
        break;
      case 65:
        put_be32(&b, s.geo_lines);
        break;
      case 66:
        put_be32(&b, s.geo_elements);
        break;
      case 67:
        put_float(&b, -12.5f);
        break;
      case 73:
        put_be32(&b, 512);
        break;
      case 77:
        // Words 77 and 79 repeat the auxiliary size and lalo + 52. Changing the geo counts in
        // words 65 and 66 alone therefore makes the layout disagree.
        put_be32(&b, aux);
        break;
      case 78:
        put_be32(&b, 24);
        break;
      case 79:
        put_be32(&b, lalo + 52);
        break;
      default:
        put_be32(&b, 0);
    }
  }
  // Calibration: twelve entries of six words, then zeros.
  for (int w = 0; w < cal / 4; ++w) {
    // Word w of the calibration block belongs to entry w / 6, and only the first 72 words (twelve
    // entries) are non-zero.
    const int entry = w / 6, word = w % 6;
    // Entry 1 gets 1000 and every other entry 1500, so DecodesImages can tell the entries apart by
    // band.
    const int32_t entry_words[6] = {entry + 1, 0, entry == 1 ? 1000 : 1500, 1, 0, 9999};
    put_be32(&b, w < 72 ? static_cast<uint32_t>(entry_words[word]) : 0);
  }
  // Auxiliary entries: names travel with each group of four characters reversed.
  const size_t aux_at = b.size();
  // Latitude entry header: a mark word, the entry length (24-byte header plus values), the name
  // length 8, the value bytes, then the name.
  put_be32(&b, 0x04030201);
  put_be32(&b, lalo + 24);
  put_be32(&b, 8);
  put_be32(&b, lalo);
  // Each four-character group is reversed, so ITAL EDUT must come back as LATITUDE.
  put_text(&b, "ITAL");
  put_text(&b, "EDUT");
  for (int i = 0; i < s.geo_lines; ++i)
    for (int j = 0; j < s.geo_elements; ++j) put_float(&b, geo_value(0, i, j));
  // The longitude entry has a 28-byte header because its name takes 12 bytes. The groups GNOL DUTI
  // "   E" reverse to LONGITUDE plus three spaces, and DecodesImages expects the decoded name
  // without them.
  put_be32(&b, 0x04030201);
  put_be32(&b, lalo + 28);
  put_be32(&b, 12);
  put_be32(&b, lalo);
  put_text(&b, "GNOL");
  put_text(&b, "DUTI");
  put_text(&b, "   E");
  for (int i = 0; i < s.geo_lines; ++i)
    for (int j = 0; j < s.geo_elements; ++j) put_float(&b, geo_value(1, i, j));
  // Data lines.
  const size_t data_at = b.size();
  // Each line holds its prefix bytes, then for each sample all band values in band order.
  for (int l = 0; l < s.lines; ++l) {
    for (int p = 0; p < prefix; ++p) {
      // The prefix carries the band numbers first, then zeros up to the rounded length.
      b.push_back(p < nbands ? static_cast<uint8_t>(s.bands[p]) : 0);
    }
    for (int e = 0; e < s.elements; ++e) {
      for (int k = 0; k < nbands; ++k) {
        const uint32_t v = static_cast<uint32_t>(sample_value(s, l, e, k));
        // Keeps only the low bytes_per_value bytes, most significant first, so -40 in a 1-byte
        // shape goes out as a single byte.
        for (int i = s.bytes_per_value - 1; i >= 0; --i)
          b.push_back(static_cast<uint8_t>(v >> (8 * i)));
      }
    }
  }
  // The closing reply is two words whose bytes must be zero, the return code, a 72-byte message,
  // two little-endian words and a final zero word: 96 bytes in all.
  const size_t reply_at = b.size();
  // Closing reply.
  put_be32(&b, 0);
  put_be32(&b, 0);
  put_be32(&b, static_cast<uint32_t>(return_code));
  std::string text = message;
  // An empty message stays 72 spaces with no NUL. A non-empty one gets a NUL, then spaces up to 72
  // bytes.
  if (!text.empty()) text.push_back('\0');
  text.resize(72, ' ');
  b.insert(b.end(), text.begin(), text.end());
  put_le32(&b, 2005123);
  put_le32(&b, 120304);
  put_be32(&b, 0);
  if (where != nullptr) {
    where->aux = aux_at;
    where->data = data_at;
    where->reply = reply_at;
  }
  return b;
}

// Builds a stream with no image: it starts directly with the reply's zero words instead of a total
// size, and is 96 bytes whenever the message and its NUL fit in 72.
Bytes reply_only(int32_t code, const std::string& message) {
  Bytes b;
  put_be32(&b, 0);
  put_be32(&b, 0);
  put_be32(&b, static_cast<uint32_t>(code));
  // Unlike build_stream, this always appends the NUL, so raw_message[text.size()] is 0.
  std::string text = message + std::string(1, '\0');
  text.resize(72, ' ');
  b.insert(b.end(), text.begin(), text.end());
  put_le32(&b, 2016001);
  put_le32(&b, 235959);
  put_be32(&b, 0);
  return b;
}

// The shapes cover: one band with no prefix; three bands padded to a 4-byte prefix; twelve bands
// with 4-byte values; two bands listed out of order with no calibration block; and zero lines with
// empty grids, which leaves only 52 auxiliary bytes and no data.
const Shape kShapes[] = {
    {"one band, 2 bytes", 3, 4, 2, {1}, 3, 4, true},
    {"bands 1 2 6, 1 byte", 2, 8, 1, {1, 2, 6}, 2, 8, true},
    {"twelve bands, 4 bytes", 2, 4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 1, 4, true},
    {"no calibration block", 4, 4, 2, {3, 1}, 2, 3, false},
    {"no lines", 0, 4, 1, {1}, 0, 0, true},
};

TEST(Decoder, DecodesImages) {
  for (const Shape& s : kShapes) {
    Offsets at;
    const Bytes stream = build_stream(s, 0, "", &at);
    DecodedImage img;
    std::string error;
    // ASSERT stops this shape before later checks read an image that failed to decode.
    ASSERT_EQ(decode_stream(stream, &img, &error), 0) << s.label << ": " << error;
    const int32_t total = static_cast<int32_t>(get_be32(stream, 0));
    EXPECT_TRUE(img.has_image) << s.label;
    EXPECT_EQ(img.total_size, total) << s.label;
    // image_bytes holds bytes 4 to 4 + total, i.e. without the total word and without the reply.
    EXPECT_EQ(img.image_bytes, Bytes(stream.begin() + 4, stream.begin() + 4 + total)) << s.label;

    // Directory: numbers in host order, text words as sent.
    EXPECT_EQ(img.directory[0], -3) << s.label;
    EXPECT_EQ(img.directory[3], 105123) << s.label;
    EXPECT_EQ(img.directory[8], s.lines) << s.label;
    EXPECT_EQ(img.directory[9], s.elements) << s.label;
    EXPECT_EQ(img.directory[13], static_cast<int32_t>(s.bands.size())) << s.label;
    EXPECT_EQ(img.directory[14], prefix_length(s)) << s.label;
    // Directory offsets count from the image start, four bytes after where Offsets counts from.
    EXPECT_EQ(img.directory[33], static_cast<int32_t>(at.data - 4)) << s.label;
    EXPECT_EQ(img.directory[59], static_cast<int32_t>(at.aux - 4)) << s.label;
    EXPECT_EQ(directory_text(img.directory, 24, 8), std::string(kMemo, 32)) << s.label;
    EXPECT_EQ(directory_text(img.directory, 51, 2),
              std::string(s.calibration ? "MOD4" : "VISR") + "RAW ")
        << s.label;
    EXPECT_EQ(directory_text(img.directory, 56, 2),
              std::string(s.calibration ? std::string(4, '\0') : "MOD4") + "    ")
        << s.label;
    // Navigation: words 0 and 1 as sent, the rest in host order.
    EXPECT_EQ(std::memcmp(&img.navigation[0], "LALOSERV", 8), 0) << s.label;
    EXPECT_EQ(img.navigation[65], s.geo_lines) << s.label;
    EXPECT_EQ(img.navigation[66], s.geo_elements) << s.label;
    float f;
    std::memcpy(&f, &img.navigation[67], sizeof f);
    EXPECT_EQ(f, -12.5f) << s.label;
    // Calibration.
    if (s.calibration) {
      // The calibration block arrives as 512 bytes, i.e. 128 words.
      ASSERT_EQ(img.calibration.size(), 128u) << s.label;
      for (int band = 1; band <= 12; ++band) {
        EXPECT_EQ(img.calibration[6 * (band - 1)], band) << s.label;
        EXPECT_EQ(img.calibration[6 * (band - 1) + 2], band == 2 ? 1000 : 1500) << s.label;
        EXPECT_EQ(img.calibration[6 * (band - 1) + 5], 9999) << s.label;
      }
    } else {
      EXPECT_TRUE(img.calibration.empty()) << s.label;
    }
    // Auxiliary entries.
    EXPECT_EQ(img.latitude.name, "LATITUDE") << s.label;
    EXPECT_EQ(img.longitude.name, "LONGITUDE") << s.label;
    EXPECT_EQ(img.latitude.header_length, 24) << s.label;
    EXPECT_EQ(img.longitude.header_length, 28) << s.label;
    // The header is kept as sent, so it must match the stream byte for byte.
    EXPECT_EQ(std::memcmp(img.latitude.header, stream.data() + at.aux, 24), 0) << s.label;
    ASSERT_EQ(img.latitude.values.size(), static_cast<size_t>(s.geo_lines * s.geo_elements))
        << s.label;
    ASSERT_EQ(img.longitude.values.size(), img.latitude.values.size()) << s.label;
    for (int i = 0; i < s.geo_lines; ++i) {
      for (int j = 0; j < s.geo_elements; ++j) {
        EXPECT_EQ(img.latitude.values[i * s.geo_elements + j], geo_value(0, i, j)) << s.label;
        EXPECT_EQ(img.longitude.values[i * s.geo_elements + j], geo_value(1, i, j)) << s.label;
      }
    }
    // Lines.
    const int nbands = static_cast<int>(s.bands.size());
    EXPECT_EQ(img.prefix_length, prefix_length(s)) << s.label;
    ASSERT_EQ(img.values.size(), static_cast<size_t>(s.lines)) << s.label;
    ASSERT_EQ(img.line_prefixes.size(), static_cast<size_t>(s.lines)) << s.label;
    for (int l = 0; l < s.lines; ++l) {
      // Each line's prefix is expected as band numbers followed by zero padding.
      ASSERT_EQ(img.line_prefixes[l].size(), static_cast<size_t>(prefix_length(s))) << s.label;
      for (int p = 0; p < prefix_length(s); ++p) {
        EXPECT_EQ(img.line_prefixes[l][p], p < nbands ? s.bands[p] : 0) << s.label;
      }
      ASSERT_EQ(img.values[l].size(), static_cast<size_t>(s.elements * nbands)) << s.label;
      for (int e = 0; e < s.elements; ++e) {
        for (int k = 0; k < nbands; ++k) {
          EXPECT_EQ(img.values[l][e * nbands + k], sample_value(s, l, e, k))
              << s.label << " line " << l << " sample " << e << " band " << k;
        }
      }
    }
    EXPECT_EQ(img.reply.return_code, 0) << s.label;
    EXPECT_EQ(img.reply.message, "") << s.label;
    // The empty message has no NUL, so the raw message is 72 spaces and the decoded message is
    // empty.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.reply.raw_message), 72),
              std::string(72, ' '))
        << s.label;
    EXPECT_EQ(img.reply.start_date, 2005123) << s.label;
    EXPECT_EQ(img.reply.start_time, 120304) << s.label;
  }
}

// The latitude entry header of a 10 x 12 geo window, byte for byte as the format lists it.
TEST(Decoder, LatitudeHeaderBytes) {
  // A 10 x 12 grid gives lalo = 10 * 12 * 4 = 480 value bytes per entry.
  const Shape s = {"10x12", 10, 12, 2, {1}, 10, 12, true};
  Offsets at;
  const Bytes stream = build_stream(s, 0, "", &at);
  const uint8_t want[24] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x01, 0xF8, 0x00, 0x00, 0x00, 0x08,
                            0x00, 0x00, 0x01, 0xE0, 0x49, 0x54, 0x41, 0x4C, 0x45, 0x44, 0x55, 0x54};
  // Checks the builder against the table first, so a failure here is not blamed on the decoder.
  ASSERT_EQ(std::memcmp(stream.data() + at.aux, want, 24), 0);
  DecodedImage img;
  std::string error;
  ASSERT_EQ(decode_stream(stream, &img, &error), 0) << error;
  EXPECT_EQ(std::memcmp(img.latitude.header, want, 24), 0);
  EXPECT_EQ(img.latitude.name, "LATITUDE");
  EXPECT_EQ(img.latitude.values.size(), 120u);
  // Traced through build_stream: 256 + 512 + 512 calibration, auxiliary 2 * 480 + 52 = 1012, and
  // data of 10 lines * 12 samples * 2 bytes = 240.
  EXPECT_EQ(img.total_size, 256 + 512 + 512 + 1012 + 240);
}

TEST(Decoder, ReplyOnlyStream) {
  const std::string text = "No images satisfy selection criteria";
  const Bytes stream = reply_only(-30, text);
  // A reply-only stream is exactly the 96-byte reply.
  ASSERT_EQ(stream.size(), 96u);
  DecodedImage img;
  std::string error;
  ASSERT_EQ(decode_stream(stream, &img, &error), 0) << error;
  EXPECT_FALSE(img.has_image);
  EXPECT_EQ(img.total_size, 0);
  EXPECT_TRUE(img.image_bytes.empty());
  EXPECT_EQ(img.reply.return_code, -30);
  EXPECT_EQ(img.reply.message, text);
  EXPECT_EQ(img.reply.raw_message[text.size()], 0);
  EXPECT_EQ(img.reply.raw_message[71], ' ');
  EXPECT_EQ(img.reply.start_date, 2016001);
  EXPECT_EQ(img.reply.start_time, 235959);
  EXPECT_EQ(img.reply.end_time, 0);
}

TEST(Decoder, RefusesInconsistentStreams) {
  // For this shape the good total is 1516, the auxiliary offset is 1280 and lines are 28 bytes.
  // The numbers quoted in the expected errors below follow from these.
  const Shape s = kShapes[1];
  Offsets at;
  const Bytes good = build_stream(s, 0, "", &at);
  const size_t dir = at.directory, nav = at.navigation;
  const uint32_t total = get_be32(good, 0);
  struct Case {
    const char* label;
    const char* why;  // text the error must contain
    Bytes stream;
  };
  std::vector<Case> cases;
  // Each case copies the good stream and applies one change, so the error can only come from that
  // change.
  auto with = [&](const char* label, const char* why, auto change) {
    Bytes b = good;
    change(&b);
    cases.push_back({label, why, b});
  };
  with("empty", "not even a total size", [](Bytes* b) { b->clear(); });
  with("three bytes", "not even a total size", [](Bytes* b) { b->resize(3); });
  // Ends 5 bytes into the first data line.
  with("image cut short", "short stream", [&](Bytes* b) { b->resize(at.data + 5); });
  with("reply cut short", "short stream", [](Bytes* b) { b->pop_back(); });
  with("byte after the reply", "after the closing reply", [](Bytes* b) { b->push_back(0); });
  // The declared total now reaches 4 bytes into the reply, leaving too few bytes for a whole reply
  // after the image.
  with("total one word larger", "short stream", [&](Bytes* b) { set_be32(b, 0, total + 4); });
  // Inserting four zero bytes before the reply keeps the stream length consistent with the new
  // total, so only the layout sum of 1516 disagrees with 1520.
  with("total and image one word larger", "total size 1520 is not", [&](Bytes* b) {
    set_be32(b, 0, total + 4);
    b->insert(b->begin() + static_cast<long>(at.reply), 4, 0);
  });
  // With the high bit set, the word reads as a negative 32-bit value.
  with("negative total", "negative total size", [](Bytes* b) { set_be32(b, 0, 0x80000000u); });
  // Makes the stream length match a total of 100 plus a 96-byte reply, so the only thing broken is
  // the 768-byte minimum for directory and navigation.
  with("total shorter than the directory", "shorter than directory and navigation", [](Bytes* b) {
    set_be32(b, 0, 100);
    b->resize(4 + 100 + 96);
  });
  with("word 33 off by four", "word 33",
       [&](Bytes* b) { set_be32(b, dir + 4 * 33, get_be32(good, dir + 4 * 33) + 4); });
  // The good value is 768 + 512 = 1280; adding 4 gives the 1284 the error quotes.
  with("word 59 off by four", "auxiliary offset 1284",
       [&](Bytes* b) { set_be32(b, dir + 4 * 59, get_be32(good, dir + 4 * 59) + 4); });
  with("word 62 not 768", "word 62", [&](Bytes* b) { set_be32(b, dir + 4 * 62, 1000); });
  // Word 62 = 0 claims there is no calibration block, while word 59 still places the auxiliary
  // entries at 1280, past a 512-byte block.
  with("no calibration but word 59 1280", "no calibration block",
       [&](Bytes* b) { set_be32(b, dir + 4 * 62, 0); });
  with("word 34 not 256", "word 34", [&](Bytes* b) { set_be32(b, dir + 4 * 34, 0); });
  with("three auxiliary entries", "word 60", [&](Bytes* b) { set_be32(b, dir + 4 * 60, 3); });
  with("bytes per value 3", "word 10", [&](Bytes* b) { set_be32(b, dir + 4 * 10, 3); });
  with("no bands", "word 13", [&](Bytes* b) { set_be32(b, dir + 4 * 13, 0); });
  // Three lines of 28 bytes make 84 data bytes, which no longer fits the image size.
  with("one more line", "data 84", [&](Bytes* b) { set_be32(b, dir + 4 * 8, s.lines + 1); });
  with("wider prefix", "data 64", [&](Bytes* b) { set_be32(b, dir + 4 * 14, 8); });
  // 0x7fffffff samples times three bands cannot fit a line size, and the expected error is a
  // refusal rather than a wrapped size.
  with("huge element count", "cannot hold a line",
       [&](Bytes* b) { set_be32(b, dir + 4 * 9, 0x7fffffff); });
  // Three geo lines make each grid 3 * 8 * 4 = 96 bytes and the auxiliary size 2 * 96 + 52 = 244.
  with("geo lines disagree", "auxiliary size 244",
       [&](Bytes* b) { set_be32(b, nav + 4 * 65, s.geo_lines + 1); });
  // The product of both counts at 0x7fffffff overflows, and the expected error names the
  // geolocation samples.
  with("huge geo counts", "geolocation samples", [&](Bytes* b) {
    set_be32(b, nav + 4 * 65, 0x7fffffff);
    set_be32(b, nav + 4 * 66, 0x7fffffff);
  });
  // Changes the first byte of the entry's mark word.
  with("latitude mark", "04 03 02 01", [&](Bytes* b) { (*b)[at.aux] = 0x01; });
  with("latitude entry length", "LATITUDE entry: length",
       [&](Bytes* b) { set_be32(b, at.aux + 4, get_be32(good, at.aux + 4) + 4); });
  // A name length of 12 makes the header 16 + 12 = 28, while the entry length word still says 64 +
  // 24 = 88, not 28 + 64.
  with("latitude name length", "LATITUDE entry: length 88 is not header 28",
       [&](Bytes* b) { set_be32(b, at.aux + 8, 12); });
  with("latitude value bytes", "value bytes",
       [&](Bytes* b) { set_be32(b, at.aux + 12, get_be32(good, at.aux + 12) - 4); });
  // Changes the first name byte.
  with("latitude name", "named", [&](Bytes* b) { (*b)[at.aux + 16] = 'X'; });
  with("longitude entry length", "LONGITUDE entry: length", [&](Bytes* b) {
    // The longitude entry starts after latitude's 24-byte header and its value bytes.
    const size_t lon = at.aux + 24 + get_be32(good, at.aux + 12);
    set_be32(b, lon + 4, get_be32(good, lon + 4) - 4);
  });
  // Sets the last byte of the reply's first word, which must be zero.
  with("reply without its zero word", "four zero bytes", [&](Bytes* b) { (*b)[at.reply + 3] = 1; });
  // A reply-only stream must be exactly 96 bytes, so both one byte short and one byte long are
  // refused.
  Bytes short_reply = reply_only(-30, "x");
  short_reply.pop_back();
  cases.push_back({"reply-only stream of 95 bytes", "95 bytes, not 96", short_reply});
  Bytes long_reply = reply_only(-30, "x");
  long_reply.push_back(0);
  cases.push_back({"reply-only stream of 97 bytes", "97 bytes, not 96", long_reply});

  for (const Case& c : cases) {
    DecodedImage img;
    std::string error;
    // Every case must fail with -1 and an error containing its text.
    EXPECT_EQ(decode_stream(c.stream, &img, &error), -1) << c.label;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.label << ": " << error;
  }
}

TEST(Decoder, CutShortImageQuotesTheServersReply) {
  // The server ran out of memory after the calibration block and sent its reply.
  const Shape s = kShapes[0];
  Offsets at;
  const Bytes full = build_stream(s, 0, "", &at);
  // Keeps the stream only up to the auxiliary entries and then appends a reply, so the total still
  // claims a full image.
  Bytes cut(full.begin(), full.begin() + static_cast<long>(at.aux));
  const Bytes reply = reply_only(-30, "Failed malloc of lat/lon line array");
  cut.insert(cut.end(), reply.begin(), reply.end());
  DecodedImage img;
  std::string error;
  EXPECT_EQ(decode_stream(cut, &img, &error), -1);
  EXPECT_NE(error.find("short stream"), std::string::npos) << error;
  EXPECT_NE(error.find("Failed malloc of lat/lon line array"), std::string::npos) << error;
  // The decoder is expected to fill img.reply even though it returns -1.
  EXPECT_EQ(img.reply.return_code, -30);
}

// read_stream over a pipe, the writer on its own thread so streams larger than the pipe's
// buffer go through.
struct Progress {
  // These are static because read_stream receives &Progress::record, a function with no object
  // behind it. reset() must clear them before each read.
  static long calls, last_received, last_total;
  static void record(long received, long total) {
    ++calls;
    // The received count may never go back between calls.
    EXPECT_GE(received, last_received);
    last_received = received;
    last_total = total;
  }
  static void reset() { calls = last_received = last_total = 0; }
};
long Progress::calls = 0, Progress::last_received = 0, Progress::last_total = 0;

// Returns read_stream's result, or -2 when no pipe could be made.
int read_through_pipe(const Bytes& stream, DecodedImage* img, std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  // A pipe holds only a limited number of bytes, and writes block until read_stream on this thread
  // drains them, so writing here first would never finish for large streams.
  std::thread writer([&] {
    size_t off = 0;
    while (off < stream.size()) {
      // Small pieces so the reader sees the stream arrive in parts.
      const size_t n = std::min<size_t>(stream.size() - off, 1000);
      const ssize_t w = write(fds[1], stream.data() + off, n);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Closing the write end gives the reader end of file after the last byte.
    close(fds[1]);
  });
  Progress::reset();
  const int rc = read_stream(fds[0], img, error, &Progress::record);
  // The writer is joined before the read end closes, so it has finished writing first.
  writer.join();
  close(fds[0]);
  return rc;
}

TEST(Decoder, ReadsIncrementally) {
  // With 2 bands the prefix is 4 bytes, giving 100 * (4 + 200 * 2 * 2) = 80400 data bytes plus two
  // 80000-byte grids, far beyond 1000-byte writes.
  const Shape big = {"100 x 200, 2 bands", 100, 200, 2, {1, 6}, 100, 200, true};
  struct Case {
    const char* label;
    Bytes stream;
    bool has_image;
    int32_t code;
  };
  const Case cases[] = {
      {"image", build_stream(big, 0, ""), true, 0},
      {"small image", build_stream(kShapes[1], 0, ""), true, 0},
      {"reply only", reply_only(-30, "No images satisfy selection criteria"), false, -30},
  };
  for (const Case& c : cases) {
    DecodedImage from_fd, whole;
    std::string error, whole_error;
    ASSERT_EQ(read_through_pipe(c.stream, &from_fd, &error), 0) << c.label << ": " << error;
    ASSERT_EQ(decode_stream(c.stream, &whole, &whole_error), 0) << c.label;
    EXPECT_EQ(from_fd.has_image, c.has_image) << c.label;
    EXPECT_EQ(from_fd.reply.return_code, c.code) << c.label;
    // Reading from a descriptor must give the same result as decoding the whole buffer at once.
    EXPECT_EQ(from_fd.image_bytes, whole.image_bytes) << c.label;
    EXPECT_EQ(from_fd.values, whole.values) << c.label;
    EXPECT_EQ(from_fd.latitude.values, whole.latitude.values) << c.label;
    EXPECT_GE(Progress::calls, 2) << c.label;
    // Progress counts every byte, including the total word and the reply.
    EXPECT_EQ(Progress::last_received, static_cast<long>(c.stream.size())) << c.label;
    EXPECT_EQ(Progress::last_total, static_cast<long>(c.stream.size())) << c.label;
  }
}

TEST(Decoder, ReadRefusesStreamsThatEndEarly) {
  Offsets at;
  const Bytes full = build_stream(kShapes[0], 0, "", &at);
  // The image is cut where the data lines would start and followed by a reply.
  Bytes failed(full.begin(), full.begin() + static_cast<long>(at.data));
  const Bytes reply = reply_only(-30, "Failed malloc of line array");
  failed.insert(failed.end(), reply.begin(), reply.end());
  struct Case {
    const char* label;
    Bytes stream;
    const char* wanted;  // text the error must contain
  };
  // "two bytes" is too short for the first word. In "reply cut" the zero first word marks a
  // reply-only stream, so 96 bytes are expected.
  const Case cases[] = {
      {"nothing", {}, "stream ended after 0 bytes"},
      {"two bytes", {0, 0}, "stream ended after 2 bytes"},
      {"reply cut", Bytes(reply.begin(), reply.begin() + 50), "stream ended after 50 bytes of 96"},
      {"image cut", Bytes(full.begin(), full.begin() + 900), "stream ended after 900 bytes"},
      {"server gave up", failed, "Failed malloc of line array"},
      {"bad image, whole length",
       [&] {
         Bytes b = full;
         // Word 33 sits at 4 + 4 * 33 because the directory starts after the total word. The full
         // length still arrives, so only the layout check fails.
         set_be32(&b, 4 + 4 * 33, 0);
         return b;
       }(),
       "word 33"},
  };
  for (const Case& c : cases) {
    DecodedImage img;
    std::string error;
    EXPECT_EQ(read_through_pipe(c.stream, &img, &error), -1) << c.label;
    EXPECT_NE(error.find(c.wanted), std::string::npos) << c.label << ": " << error;
  }
}

}  // namespace
}  // namespace hazeview
