// Fault test of hazeview-listen under a storm of bad connections: 1,000 connections that
// send nothing, half a header, or a whole request and then go away at once. Afterwards a
// normal client is still served, and neither child processes nor descriptors are left
// behind in the listener (or in this process).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/net_test_util.h"
#include "faults/fault_site.h"
#include "support/test_support.h"

namespace hazeview {
namespace {

using testing::closing_reply;
using testing::ClosingReply;
using testing::FaultSite;
using testing::kImageRequest;
using hazeview::SyntheticGranule;

constexpr int kConnections = 1000;
constexpr int kBatch = 100;          // connections open at once
constexpr int kHeaderTimeoutS = 1;   // the listener's deadline for a header
constexpr int kReadTimeoutMs = 15000;
constexpr int kSettleTimeoutMs = 60000;
constexpr char kMagicAndVersion[] = "HZV\x01";

// What one connection of the storm does.
enum class Kind {
  kSilent,          // sends nothing and waits for the refusal
  kHalfHeader,      // sends 8 of the 16 header bytes and waits for the refusal
  kHalfHeaderGone,  // sends 8 header bytes and closes at once
  kRequestGone,     // sends a whole valid request and closes at once
};
constexpr Kind kKinds[] = {Kind::kSilent, Kind::kHalfHeader, Kind::kHalfHeaderGone,
                           Kind::kRequestGone};

std::vector<uint8_t> request_bytes(const std::string& text) {
  return testing::header_bytes(kMagicAndVersion, "LOAD", 1,
                               static_cast<uint32_t>(text.size()), text);
}

bool send_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

TEST(ListenerFaultTest, ConnectionStormLeavesNothingBehind) {
  FaultSite site;
  ASSERT_FALSE(site.add_granule(SyntheticGranule{}).empty());
  ASSERT_TRUE(site.write_table());
  testing::ScopedTempDir scratch;
  testing::ListenerProcess listener;
  ASSERT_TRUE(listener.start({"--server", testing::bin_path("hazeview"), "--workdir", site.dir(),
                              "--header-timeout", std::to_string(kHeaderTimeoutS),
                              "--max-clients", "200"},
                             scratch.path(),
                             {{"VXPATH", "."}, {"ASAN_OPTIONS", testing::server_asan_options()}}));
  const std::vector<uint8_t> request = request_bytes(kImageRequest);
  const std::vector<uint8_t> half(request.begin(), request.begin() + 8);

  // One request first, so that whatever the listener opens on first use is counted before.
  ClosingReply first = closing_reply(testing::exchange(listener.port(), request));
  ASSERT_TRUE(first.present);
  ASSERT_EQ(first.code, 0) << first.message;
  ASSERT_TRUE(testing::wait_no_children(listener.pid(), kSettleTimeoutMs));
  const int listener_fds = testing::open_descriptor_count(listener.pid());
  const int own_fds = testing::open_descriptor_count(getpid());
  ASSERT_GT(listener_fds, 0);

  const std::vector<uint8_t> refusal = testing::expected_refusal();
  int refused = 0;
  for (int start = 0; start < kConnections; start += kBatch) {
    std::vector<int> waiting;
    for (int i = start; i < start + kBatch; ++i) {
      const Kind kind = kKinds[i % std::size(kKinds)];
      int fd = testing::connect_loopback(listener.port());
      ASSERT_GE(fd, 0) << "connection " << i;
      switch (kind) {
        case Kind::kSilent: waiting.push_back(fd); break;
        case Kind::kHalfHeader:
          EXPECT_TRUE(send_all(fd, half)) << i;
          waiting.push_back(fd);
          break;
        case Kind::kHalfHeaderGone:
          EXPECT_TRUE(send_all(fd, half)) << i;
          close(fd);
          break;
        case Kind::kRequestGone:
          EXPECT_TRUE(send_all(fd, request)) << i;
          close(fd);
          break;
      }
    }
    // The header time-out refuses the silent and the half-finished clients.
    for (int fd : waiting) {
      bool timed_out = false;
      const std::vector<uint8_t> answer = testing::read_until_close(fd, kReadTimeoutMs, &timed_out);
      EXPECT_FALSE(timed_out);
      if (answer == refusal) ++refused;
      close(fd);
    }
  }
  EXPECT_EQ(refused, kConnections / 2);

  ClosingReply after = closing_reply(testing::exchange(listener.port(), request));
  ASSERT_TRUE(after.present) << "the listener no longer serves";
  EXPECT_EQ(after.code, 0) << after.message;
  EXPECT_GT(after.image_bytes, 0u);

  EXPECT_TRUE(testing::wait_no_children(listener.pid(), kSettleTimeoutMs))
      << testing::child_pids(listener.pid()).size() << " children left";
  EXPECT_EQ(testing::open_descriptor_count(listener.pid()), listener_fds);
  EXPECT_EQ(testing::open_descriptor_count(getpid()), own_fds);
  EXPECT_EQ(listener.stop(), 0);
}

}  // namespace
}  // namespace hazeview
