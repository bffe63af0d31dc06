// Pieces shared by the fuzz targets: a private scratch directory per process for inputs
// that the code under test reads as files, and the invariant check that turns a broken
// promise into a crash the fuzzer reports.
#ifndef HAZEVIEW_FUZZ_FUZZ_SUPPORT_H_
#define HAZEVIEW_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace hazeview::fuzz {

// Returns the process's scratch directory, created on first use (under HAZEVIEW_FUZZ_SCRATCH
// when set, else /dev/shm when it exists, else TMPDIR or /tmp) and removed with its files
// when the process exits normally.
const std::string& scratch_dir();

// Writes size bytes to scratch_dir()/name, replacing the file. Returns its path; a write
// that fails stops the run (the target cannot test anything without its file).
std::string write_scratch_file(const std::string& name, const uint8_t* data, size_t size);

// Stops the run (abort) with "invariant failed: what" on standard error when ok is false.
void check(bool ok, const char* what);

// Splits the input at its first line feed: *head receives the bytes before it (at most
// head_limit of them), *rest the bytes after it. Without a line feed the whole input is the
// head and the rest is empty.
void split_first_line(const uint8_t* data, size_t size, size_t head_limit, std::string* head,
                      std::string* rest);

// The bytes as a C text: cut at the first NUL byte, as a command-line argument would be.
std::string as_text(const uint8_t* data, size_t size);

}  // namespace hazeview::fuzz

#endif  // HAZEVIEW_FUZZ_FUZZ_SUPPORT_H_
