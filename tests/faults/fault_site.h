// Helpers of the fault tests: a site directory with synthetic granules and a dataset table,
// one server run against it with what the client received, the closing reply read back
// from the end of that stream, and running the server as an unprivileged user so that file
// permissions hold even when the tests run as root.
#ifndef HAZEVIEW_TESTS_FAULTS_FAULT_SITE_H_
#define HAZEVIEW_TESTS_FAULTS_FAULT_SITE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/granule_writer.h"

namespace hazeview::testing {

// The six identity numbers of a client at 127.0.0.2 (not the local host, so logging and
// accounting apply to it), transaction 1.
std::vector<std::string> remote_client_numbers();

// A small image request in image coordinates: 10 lines of 8 elements of band 1.
constexpr const char kImageRequest[] = "MODIS AEROSOL 0 IU 1 1 X 10 8 BAND=1";
// The name of a granule of day 2005123 at 16:35 in the long form.
constexpr const char kGranuleName[] = "MOD04_L2.A2005123.1635.005.2005124000000.hdf";

// The closing reply at the end of a stream: the last 96 bytes.
struct ClosingReply {
  bool present = false;      // the stream holds at least 96 bytes
  int32_t code = 0;          // offset 8, big-endian
  std::string message;       // offset 12, up to the NUL byte or the trailing blanks
  size_t image_bytes = 0;    // bytes in front of the reply
};
ClosingReply closing_reply(const std::vector<uint8_t>& stream);

// What one server run left behind.
struct ServerRun {
  RunResult result;
  std::vector<uint8_t> stream;  // what descriptor 1 received
  std::string err;              // standard error
};

// A site: a working directory with a granule directory "g" and a dataset table RESOLV.SRV
// that maps MODIS AEROSOL to the granules there. Removed with its contents at the end.
class FaultSite {
 public:
  FaultSite();
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string granules() const { return dir_.file("g"); }

  // Writes a synthetic granule (named kGranuleName unless name is given) into granules().
  // Returns its path ("" when it could not be written).
  std::string add_granule(const SyntheticGranule& g, const std::string& name = kGranuleName);
  // Writes a granule of the given datasets into granules(). Returns its path or "".
  std::string add_datasets(const std::vector<SdDatasetSpec>& datasets,
                           const std::string& name = kGranuleName);
  // Writes RESOLV.SRV with one entry for MODIS AEROSOL and the given mask (default: every
  // MOD04 file in granules()).
  bool write_table(const std::string& mask = "");
  // The default mask: granules()/MOD04*.hdf.
  std::string mask() const { return granules() + "/MOD04*.hdf"; }
  // Makes the site directory and granules() open to every user (for unprivileged runs).
  void open_to_all() const;

  // Runs the server in the site (working directory dir(), VXPATH "." unless env sets it)
  // with the request; standard output to a file that is read back. Extra arguments in
  // prefix go in front of the server (a wrapper such as setpriv).
  ServerRun run(const std::string& request, const RunOptions& extra = {},
                const std::vector<std::string>& prefix = {}) const;

 private:
  ScopedTempDir dir_;
};

// Arguments that run a program as the unprivileged user nobody when this process is root
// (empty otherwise, when permissions already apply). Sets *available to false when root
// cannot drop its privileges here (no setpriv).
std::vector<std::string> unprivileged_prefix(bool* available);

// The sanitizer options for a server process: those of this process with leak detection
// off. The server keeps its memory and the chosen granule open until it exits, by design,
// so what is still allocated at its exit is no leak; every other sanitizer check stays on.
std::string server_asan_options();

// Number of entries in /proc/PID/fd (-1 when it cannot be read).
int open_descriptor_count(int pid);

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_FAULTS_FAULT_SITE_H_
