// Fault tests of the site files as the server meets them: a dataset table that is missing,
// unreadable, empty, or has very long lines; a redirection file with too many lines, garbage
// bytes, or that cannot be read; search paths with missing, unreadable and very long
// entries. Each case runs the built server and checks what the client receives.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults/fault_site.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using hazeview::SyntheticGranule;
using testing::closing_reply;
using testing::ClosingReply;
using testing::FaultSite;
using testing::kImageRequest;
using testing::read_file;
using testing::RunOptions;
using testing::ServerRun;
using testing::write_file;

constexpr char kNoFiles[] = "No files found matching file mask";
constexpr int kReplyFailed = -30;
constexpr int kMaxRedirections = 300;

// How a site file is put in place for a case.
enum class Form { kContent, kMissing, kDirectory, kUnreadable };

// Puts the file in its form. Returns false when the form cannot be made.
bool place(const std::string& path, Form form, const std::string& content) {
  unlink(path.c_str());
  rmdir(path.c_str());
  switch (form) {
    case Form::kMissing: return true;
    case Form::kDirectory: return mkdir(path.c_str(), 0755) == 0;
    case Form::kContent: return write_file(path, content);
    case Form::kUnreadable: return write_file(path, content) && chmod(path.c_str(), 0) == 0;
  }
  return false;
}

// Runs the request, unprivileged when the case needs file permissions to hold.
ServerRun run_case(FaultSite& site, const std::string& request, bool unprivileged,
                   const RunOptions& options = {}) {
  std::vector<std::string> prefix;
  if (unprivileged) {
    bool available = false;
    prefix = testing::unprivileged_prefix(&available);
    if (!available) {
      ADD_FAILURE() << "no way to drop root's privileges (setpriv)";
      return {};
    }
    site.open_to_all();
  }
  return site.run(request, options, prefix);
}

void expect_served(const ServerRun& run, const std::string& label) {
  EXPECT_EQ(run.result.signal, 0) << label;
  EXPECT_EQ(run.result.exit_status, 0) << label;
  ClosingReply reply = closing_reply(run.stream);
  ASSERT_TRUE(reply.present) << label;
  EXPECT_EQ(reply.code, 0) << label << ": " << reply.message;
  EXPECT_GT(reply.image_bytes, 0u) << label;
}

void expect_failure(const ServerRun& run, int code, const std::string& message,
                    const std::string& label) {
  EXPECT_EQ(run.result.signal, 0) << label;
  EXPECT_EQ(run.result.exit_status, 0) << label;
  ClosingReply reply = closing_reply(run.stream);
  ASSERT_TRUE(reply.present) << label;
  EXPECT_EQ(reply.code, code) << label;
  EXPECT_EQ(reply.message, message) << label;
  EXPECT_EQ(reply.image_bytes, 0u) << label;
}

class SiteFileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(site_.add_granule(SyntheticGranule{}).empty()); }
  std::string entry(const std::string& mask) const {
    return "N1=MODIS,N2=AEROSOL,MASK=" + mask;
  }
  FaultSite site_;
};

TEST_F(SiteFileFaultTest, DatasetTable) {
  struct Case {
    const char* label;
    Form form;
    std::string content;
    bool served;  // else: no mask, "No files found matching file mask"
  };
  const std::string entry = this->entry(site_.mask());
  std::string many_fields;
  for (int i = 0; i < 5000; ++i) many_fields += ",F=" + std::to_string(i % 10);
  const Case cases[] = {
      {"missing", Form::kMissing, "", false},
      {"empty", Form::kContent, "", false},
      {"a directory in its place", Form::kDirectory, "", false},
      {"unreadable", Form::kUnreadable, entry + "\n", false},
      {"a 1,500-character line before the entry", Form::kContent,
       "C=" + std::string(1498, 'c') + "\n" + entry + "\n", true},
      // Lines are read in pieces of 999 characters: the entry matches in its first piece,
      // and its MASK, in the second piece, is not part of it.
      {"an entry whose MASK lies past character 999", Form::kContent,
       "N1=MODIS,N2=AEROSOL,C=" + std::string(990, 'c') + ",MASK=" + site_.mask() + "\n", false},
      // The second piece of a long line is read as a line of its own.
      {"an entry in the second piece of a long line", Form::kContent,
       "C=" + std::string(997, 'c') + entry + "\n", true},
      {"a line of 5,000 fields after the entry's MASK", Form::kContent,
       entry + many_fields + "\n", true},
      {"a line of 5,000 fields before the entry", Form::kContent,
       many_fields.substr(1) + "\n" + entry + "\n", true},
      // A line that cannot be parsed ends the search.
      {"an unclosed quote before the entry", Form::kContent, "N1='MODIS\n" + entry + "\n",
       false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(place(site_.file("RESOLV.SRV"), c.form, c.content)) << c.label;
    ServerRun run = run_case(site_, kImageRequest, c.form == Form::kUnreadable);
    if (c.served) {
      expect_served(run, c.label);
    } else {
      expect_failure(run, kReplyFailed, kNoFiles, c.label);
    }
  }
}

// A deterministic run of bytes of every value, with a line feed now and then.
std::string garbage_bytes(size_t n) {
  std::string out;
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    const char c = static_cast<char>(state >> 16);
    out += (state >> 8) % 61 == 0 ? '\n' : c;
  }
  return out;
}

// Lines of redirections for names the server never uses.
std::string unused_redirections(int count, int from) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += 'Z';
    out += std::to_string(from + i);
    out += ".SRV /nowhere\n";
  }
  return out;
}

// The redirection file decides which RESOLV.SRV is read: the site's own (mask of every
// MOD04 file) or another directory's (mask of MOD04_L2 files). Both serve the granule; the
// trace shows which mask was used.
TEST_F(SiteFileFaultTest, RedirectionFile) {
  const std::string alt = site_.file("alt");
  ASSERT_EQ(mkdir(alt.c_str(), 0755), 0);
  const std::string site_mask = site_.mask();
  const std::string alt_mask = site_.granules() + "/MOD04_L2*.hdf";
  ASSERT_TRUE(site_.write_table(site_mask));
  ASSERT_TRUE(write_file(alt + "/RESOLV.SRV", entry(alt_mask) + "\n"));
  ASSERT_LE(alt.size(), 60u) << "a redirection directory has at most 60 characters";

  struct Case {
    const char* label;
    Form form;
    std::string content;
    std::string mask;  // the mask the server uses
  };
  const std::string redirect = "RESOLV.SRV " + alt + "\n";
  const Case cases[] = {
      {"no redirection file", Form::kMissing, "", site_mask},
      {"300 lines, the last one redirects", Form::kContent,
       unused_redirections(kMaxRedirections - 1, 1) + redirect, alt_mask},
      {"400 lines, the 301st redirects", Form::kContent,
       unused_redirections(kMaxRedirections, 1) + redirect + unused_redirections(99, 400),
       site_mask},
      {"garbage bytes", Form::kContent, garbage_bytes(4096), site_mask},
      {"garbage bytes, then a redirection", Form::kContent, garbage_bytes(4096) + "\n" + redirect,
       alt_mask},
      {"a directory in its place", Form::kDirectory, "", site_mask},
      {"unreadable", Form::kUnreadable, redirect, site_mask},
  };
  const std::string request = std::string(kImageRequest) + " TRACE=1";
  for (const Case& c : cases) {
    ASSERT_TRUE(place(site_.file("LWPATH.NAM"), c.form, c.content)) << c.label;
    unlink(site_.file("trce").c_str());
    ServerRun run = run_case(site_, request, c.form == Form::kUnreadable);
    expect_served(run, c.label);
    const std::string trace = read_file(site_.file("trce"));
    EXPECT_NE(trace.find("HAZEVIEW   File Mask = " + c.mask + "\r\n"), std::string::npos)
        << c.label << "\n" << trace;
  }
}

// Search paths with entries that do not exist, cannot be read, are files, or are longer than
// 255 characters. The dataset table uses a bare mask, so the granules are searched for along
// the path as well as the site files.
TEST_F(SiteFileFaultTest, SearchPath) {
  ASSERT_TRUE(site_.write_table("MOD04*.hdf"));
  const std::string g = site_.granules();
  const std::string plain = site_.file("plain-file");
  ASSERT_TRUE(write_file(plain, "not a directory\n"));
  const std::string closed = site_.file("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0), 0);
  ASSERT_TRUE(write_file(closed + "/MOD04_L2.A2005123.1635.005.hdf", ""));

  // A directory more than 300 characters deep that holds a copy of the granule.
  std::string deep = site_.file("");
  while (deep.size() <= 300) {
    deep += std::string(40, 'd') + "/";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  deep.pop_back();
  ASSERT_EQ(write_synthetic_granule(deep + "/" + testing::kGranuleName, SyntheticGranule{}), 0);

  struct Case {
    const char* label;
    std::string vxpath;
    bool unprivileged;
  };
  const Case cases[] = {
      {"a missing directory first", "/nonexistent/hazeview:" + g + ":.", false},
      {"a file as an entry", plain + ":" + g + ":.", false},
      // Listed after the granules' directory, the file in it would be the last one, which
      // a request without a position asks for; it must be passed over.
      {"an unreadable directory", g + ":" + closed + ":.", true},
      {"a 300-character entry that does not exist", "/" + std::string(299, 'p') + ":" + g + ":.",
       false},
      {"a 300-character directory that holds the granule", deep + ":.", false},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.env["VXPATH"] = c.vxpath;
    ServerRun run = run_case(site_, kImageRequest, c.unprivileged, options);
    expect_served(run, c.label);
  }
  chmod(closed.c_str(), 0755);
}

}  // namespace
}  // namespace hazeview
