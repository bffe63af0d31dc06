/*
 * Runs the hazeview server binary against a scratch directory and reads back what it produced. A
 * FaultSite keeps a granules subdirectory, which add_granule and add_datasets fill. write_table
 * writes the RESOLV.SRV table naming the mask, and open_to_all widens permissions so an
 * unprivileged run can use the files. run starts the binary in the site with the six fixed client
 * numbers and the request as arguments, and captures stdout and stderr in files it deletes
 * afterwards. closing_reply then splits a captured stream into image bytes and the trailing reply.
 */
#include "faults/fault_site.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace hazeview::testing {
namespace {

// The closing reply is the stream's last 96 bytes, with a big-endian code at offset 8 and a
// message of up to 72 bytes at offset 12.
constexpr size_t kReplyBytes = 96;
constexpr size_t kCodeOffset = 8;
constexpr size_t kMessageOffset = 12;
constexpr size_t kMessageBytes = 72;
// 127.0.0.2 with its bytes in network order, read as a little-endian host integer.
constexpr const char kRemoteAddressWord[] = "33554559";
constexpr const char kSetpriv[] = "/usr/bin/setpriv";
// User and group number 65534, handed to setpriv when dropping root.
constexpr const char kNobody[] = "65534";

}  // namespace

std::vector<std::string> remote_client_numbers() {
  return {kRemoteAddressWord, "40000", "0", "0", "1", "1"};
}

ClosingReply closing_reply(const std::vector<uint8_t>& stream) {
  ClosingReply reply;
  // A stream shorter than a reply has no reply. Otherwise everything before the last 96 bytes is
  // image data: a 1096-byte stream gives image_bytes 1000 and a code read from bytes 1008 to 1011.
  if (stream.size() < kReplyBytes) return reply;
  reply.present = true;
  reply.image_bytes = stream.size() - kReplyBytes;
  reply.code = be32(stream, reply.image_bytes + kCodeOffset);
  const char* message =
      reinterpret_cast<const char*>(stream.data() + reply.image_bytes + kMessageOffset);
  // The message ends at the first NUL within its 72 bytes, then loses its trailing spaces.
  std::string text(message, strnlen(message, kMessageBytes));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  reply.message = text;
  return reply;
}

FaultSite::FaultSite() { mkdir(granules().c_str(), 0755); }

std::string FaultSite::add_granule(const SyntheticGranule& g, const std::string& name) {
  const std::string path = granules() + "/" + name;
  return write_synthetic_granule(path, g) == 0 ? path : std::string();
}

std::string FaultSite::add_datasets(const std::vector<SdDatasetSpec>& datasets,
                                    const std::string& name) {
  const std::string path = granules() + "/" + name;
  return write_granule_datasets(path, datasets, false) == 0 ? path : std::string();
}

bool FaultSite::write_table(const std::string& mask) {
  // An empty mask falls back to the site's own mask().
  return write_file(file("RESOLV.SRV"),
                    "N1=MODIS,N2=AEROSOL,MASK=" + (mask.empty() ? this->mask() : mask) + "\n");
}

void FaultSite::open_to_all() const {
  chmod(dir().c_str(), 0777);
  chmod(granules().c_str(), 0777);
  if (DIR* d = opendir(granules().c_str())) {
    while (dirent* e = readdir(d)) {
      // Entries starting with a dot are skipped, and each granule is made readable by everyone.
      if (e->d_name[0] != '.') chmod((granules() + "/" + e->d_name).c_str(), 0644);
    }
    closedir(d);
  }
}

ServerRun FaultSite::run(const std::string& request, const RunOptions& extra,
                         const std::vector<std::string>& prefix) const {
  RunOptions options = extra;
  options.cwd = dir();
  options.env.emplace("VXPATH", ".");  // unless the caller set it
  options.env["ASAN_OPTIONS"] = server_asan_options();
  const std::string out = file("client.stream");
  const std::string err = file("server.err");
  // stdout goes to client.stream only when the caller set neither a descriptor nor a path, and
  // only then is the stream read back.
  if (options.stdout_fd < 0 && options.stdout_path.empty()) options.stdout_path = out;
  if (options.stderr_path.empty()) options.stderr_path = err;

  std::vector<std::string> argv = prefix;
  argv.push_back(bin_path("hazeview"));
  for (const auto& n : remote_client_numbers()) argv.push_back(n);
  argv.push_back(request);

  ServerRun run;
  run.result = run_program(argv, options);
  if (options.stdout_path == out) run.stream = read_bytes(out);
  run.err = read_file(options.stderr_path);
  // Both capture files are removed so the next run starts without them.
  unlink(out.c_str());
  unlink(err.c_str());
  return run;
}

std::vector<std::string> unprivileged_prefix(bool* available) {
  *available = true;
  // Without root there is nothing to drop; as root the prefix needs an executable setpriv, and
  // when it is missing available is set to false.
  if (geteuid() != 0) return {};
  if (access(kSetpriv, X_OK) != 0) {
    *available = false;
    return {};
  }
  return {kSetpriv, std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
          "--clear-groups"};
}

std::string server_asan_options() {
  const char* own = std::getenv("ASAN_OPTIONS");
  // The caller's own ASAN_OPTIONS are kept, with detect_leaks=0 appended after a colon.
  return std::string(own != nullptr && *own != '\0' ? std::string(own) + ":" : "") +
         "detect_leaks=0";
}

int open_descriptor_count(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    // Each entry other than . and .. in /proc/<pid>/fd is one open descriptor; -1 means the
    // directory could not be opened.
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count;
}

}  // namespace hazeview::testing
