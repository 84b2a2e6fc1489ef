// The CPUs natter-server may use: the cgroup's quota and path as the kernel
// writes them, and the default loop count under a two-CPU affinity mask.
#include "server/ops/cpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "support/server_process.h"
#include "support/subprocess.h"

namespace natter {
namespace {

using namespace std::chrono_literals;

TEST(Cpus, QuotaAndCgroupPathAsTheKernelWritesThem) {
  struct Case {
    const char* cpu_max;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2U},      {"150000 100000", 2U},
      {"50000 100000\n", 1U},         {"100000 0\n", std::nullopt}, {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(server::cpus_of_quota(c.cpu_max), c.cpus) << c.cpu_max;
  EXPECT_EQ(server::cgroup_path("0::/system.slice/natter-server.service\n"),
            "/system.slice/natter-server.service");
  EXPECT_EQ(server::cgroup_path("12:cpu,cpuacct:/x\n0::/\n"), "/");
  EXPECT_EQ(server::cgroup_path("12:cpu,cpuacct:/x\n"), std::nullopt);
}

// The event loops of a process, one epoll set each: the main loop's and
// each history loop's.
std::size_t loops_of(pid_t pid) {
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code failed;
    if (std::filesystem::read_symlink(entry.path(), failed).string() == "anon_inode:[eventpoll]")
      ++count;
  }
  return count;
}

TEST(Cpus, TheDefaultLoopCountFollowsTheAffinityMask) {
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset";
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs more than two CPUs";
  testing::BackgroundProcess server("/usr/bin/taskset",
                                    {"-c", "0,1", NATTER_SERVER_BINARY, "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server.wait_for_error("listening on") && server.wait_for_error("\n"));
  // Two CPUs: one history loop beside the main loop.
  EXPECT_EQ(loops_of(server.pid()), 2U) << server.errors();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace natter
