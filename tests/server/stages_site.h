// A server site for the end-to-end tests of the request stages: a working directory with
// RESOLV.SRV and synthetic granules in subdirectories, and a runner that serves one request
// with the built hazeview and splits what it sent into the image and the closing reply.
#ifndef HAZEVIEW_TESTS_SERVER_STAGES_SITE_H_
#define HAZEVIEW_TESTS_SERVER_STAGES_SITE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/granule_writer.h"

namespace hazeview::testing {

constexpr size_t kReplyBytes = 96;
constexpr size_t kReplyMessageOffset = 12;
constexpr size_t kReplyMessageBytes = 72;

// The field the granule reader needs last; leaving it out makes a granule incomplete.
constexpr const char kOceanField[] = "Effective_Optical_Depth_Average_Ocean";

// A small granule (20 lines of 16 elements, latitudes 40 down to 38.29).
inline SyntheticGranule small_granule() {
  SyntheticGranule g;
  g.lines = 20;
  g.elements = 16;
  return g;
}

// What one run of the server sent and how it ended.
struct Served {
  RunResult run;
  std::vector<uint8_t> bytes;  // everything on standard output
  std::string stderr_text;

  bool has_reply() const { return bytes.size() >= kReplyBytes; }
  // Byte offset of the closing reply (the last 96 bytes).
  size_t reply_at() const { return bytes.size() - kReplyBytes; }
  int32_t return_code() const { return be32(bytes, reply_at() + 8); }
  // The message up to its NUL byte (or all 72 characters).
  std::string message() const {
    std::string m;
    for (size_t i = 0; i < kReplyMessageBytes; ++i) {
      const char c = static_cast<char>(bytes[reply_at() + kReplyMessageOffset + i]);
      if (c == '\0') break;
      m += c;
    }
    return m;
  }
  // Directory word w of the image (numeric words, big-endian after the total size).
  int32_t directory_word(int w) const { return be32(bytes, 4 + 4 * static_cast<size_t>(w)); }
};

// Checks the shape every reply has: four zero bytes, word 41 still 0, then for success 72
// blanks, for a failure the message, its NUL byte and blanks to the end of the field.
inline void expect_well_formed_reply(const Served& s, const std::string& context) {
  ASSERT_TRUE(s.has_reply()) << context << ": " << s.bytes.size() << " bytes";
  const size_t field = s.reply_at() + kReplyMessageOffset;
  EXPECT_EQ(be32(s.bytes, s.reply_at()), 0) << context;
  EXPECT_EQ(be32(s.bytes, s.reply_at() + 4), 0) << context;
  if (s.return_code() == 0) {
    EXPECT_EQ(s.message(), std::string(kReplyMessageBytes, ' ')) << context;
    return;
  }
  const size_t length = s.message().size();
  ASSERT_LT(length, kReplyMessageBytes) << context;
  EXPECT_EQ(s.bytes[field + length], 0) << context;
  for (size_t i = length + 1; i < kReplyMessageBytes; ++i)
    EXPECT_EQ(s.bytes[field + i], ' ') << context << " at " << i;
}

class StagesSite {
 public:
  // The granule loop searches the whole path for "t1" and "a1"; a random directory name
  // holding either would change what the granule names stand for, so draw another.
  StagesSite() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      dir_ = std::make_unique<ScopedTempDir>();
      const std::string& p = dir_->path();
      if (p.find("t1") == std::string::npos && p.find("a1") == std::string::npos) break;
    }
  }
  const std::string& path() const { return dir_->path(); }
  std::string file(const std::string& name) const { return dir_->file(name); }

  // Creates a subdirectory (and its parents) of the site.
  void make_dir(const std::string& rel) {
    std::string so_far = dir_->path();
    size_t from = 0;
    while (from <= rel.size()) {
      const size_t slash = rel.find('/', from);
      const std::string part =
          rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (!part.empty()) {
        so_far += "/" + part;
        ::mkdir(so_far.c_str(), 0755);
      }
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
  }
  // Writes a synthetic granule at rel (directories created). Returns its full path.
  std::string add_granule(const std::string& rel, const SyntheticGranule& g = small_granule()) {
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) make_dir(rel.substr(0, slash));
    const std::string full = file(rel);
    EXPECT_EQ(write_synthetic_granule(full, g), 0) << full;
    return full;
  }
  // Writes RESOLV.SRV in the working directory.
  void set_resolv(const std::string& content) {
    ASSERT_TRUE(write_file(file("RESOLV.SRV"), content));
  }
  // The search path given to the server (default: the working directory).
  void set_vxpath(const std::string& value) { vxpath_ = value; }

  // Serves one request with the given identity numbers and extra environment.
  Served serve(const std::string& request,
               const std::vector<std::string>& numbers = {"1", "2", "3", "4", "5", "6"},
               const std::map<std::string, std::string>& env = {}) const {
    RunOptions options;
    options.cwd = dir_->path();
    options.env = env;
    options.env["VXPATH"] = vxpath_.empty() ? dir_->path() : vxpath_;
    if (env.count("ORVE_LOGGING") == 0) options.unset.push_back("ORVE_LOGGING");
    options.unset.push_back("ORVE_THROTTLE");
    options.unset.push_back("ORVETIMEOUT");
    const std::string out = dir_->path() + "/.stdout";
    const std::string err = dir_->path() + "/.stderr";
    options.stdout_path = out;
    options.stderr_path = err;
    Served s;
    s.run = run_server(numbers, request, options);
    s.bytes = read_bytes(out);
    s.stderr_text = read_file(err);
    return s;
  }

 private:
  std::unique_ptr<ScopedTempDir> dir_;
  std::string vxpath_;
};

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_SERVER_STAGES_SITE_H_
