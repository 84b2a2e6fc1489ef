// redis-server processes of a test's own: a Redis on a free loopback port,
// its data in a folder of its own, every write synced so that a restart on
// the same folder keeps all it acknowledged; and sentinels watching one.
#pragma once

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/store/redis/redis_connection.h"
#include "support/ports.h"
#include "support/raw_client.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace natter::testing {

inline constexpr const char* kRedisServer = "/usr/bin/redis-server";

class RedisProcess {
 public:
  // `extra` are redis-server options added to the test's own.
  explicit RedisProcess(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {}
  ~RedisProcess() { process_.reset(); }

  // Starts it, or starts it again on the same port and data.
  bool start(bool tcp = true) {
    std::vector<std::string> args = {"--port",        std::to_string(tcp ? port_ : 0),
                                     "--bind",        "127.0.0.1",
                                     "--dir",         dir_.path(),
                                     "--save",        "",
                                     "--appendonly",  "yes",
                                     "--appendfsync", "always",
                                     "--daemonize",   "no"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<BackgroundProcess>(kRedisServer, args);
    for (int i = 0; i < 300; ++i) {
      if (tcp ? RawClient(port_).connected() : ::access(socket_path().c_str(), F_OK) == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid() const { return process_->pid(); }
  void kill_now() {
    ::kill(process_->pid(), SIGKILL);
    process_->wait_exit(std::chrono::seconds(5));
  }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Where --unixsocket should put it.
  std::string socket_path() const { return dir_.file("redis.sock"); }

  // A command's reply, or what went wrong, over a connection of its own.
  std::expected<server::RedisReply, server::RedisFault> command(
      const std::vector<std::string_view>& args, const std::string& password = {}) const {
    auto connection = server::RedisConnection::open(server::RedisAddress{"127.0.0.1", port_, {}},
                                                    {{}, password}, std::chrono::seconds(3));
    if (!connection) return std::unexpected(connection.error());
    return connection->command(args);
  }

 private:
  std::vector<std::string> extra_;
  TempDir dir_;
  std::uint16_t port_ = unused_port();
  std::unique_ptr<BackgroundProcess> process_;
};

// A sentinel watching the master `name` at 127.0.0.1:`master_port`.
class SentinelProcess {
 public:
  SentinelProcess(const std::string& name, std::uint16_t master_port, int quorum) {
    const std::string conf = dir_.file("sentinel.conf");
    std::ofstream(conf) << "port " << port_ << "\nbind 127.0.0.1\ndir " << dir_.path()
                        << "\nsentinel monitor " << name << " 127.0.0.1 " << master_port << " "
                        << quorum << "\nsentinel down-after-milliseconds " << name
                        << " 1000\nsentinel failover-timeout " << name
                        << " 5000\nsentinel parallel-syncs " << name << " 2\n";
    process_ = std::make_unique<BackgroundProcess>(kRedisServer,
                                                   std::vector<std::string>{conf, "--sentinel"});
  }
  bool ready() const {
    for (int i = 0; i < 300; ++i) {
      if (RawClient(port_).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_ = unused_port();
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace natter::testing
