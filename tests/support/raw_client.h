// A raw client of natter-server's protocol, byte by byte from any loopback
// address, and the whole history read with it. Plain C++ and POSIX, no test
// framework, so that the benchmarks use it too.
//
// Thread rules: a RawClient belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace natter::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port from `source` (any address of 127.0.0.0/8).
  explicit RawClient(std::uint16_t port, const char* source = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // What arrives before the server closes or goes quiet for `quiet`.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  // Waits up to `limit` for the first bytes; what they are, or empty.
  std::string receive_first(std::chrono::milliseconds limit);
  // True when the server has closed its side within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends what this side sends, and keeps reading.
  void end_sending();
  // Ends the connection with a reset instead of an end of stream.
  void abort();
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A post as natter makes it, from `source` (any address of 127.0.0.0/8, or
// null for the default): sent whole, then closed at once.
void post_and_close(std::uint16_t port, const char* source, const std::string& text);

// The whole history text that the server on 127.0.0.1:port serves, read byte
// by byte (a held request waits its hold).
std::string full_history(std::uint16_t port);
// The history as natter would show it: only if the whole text the size field
// promised came; none if the server cut the reply short (a reply too slow
// while posts pour in is dropped, and its natter shows nothing of it).
std::optional<std::string> whole_history(std::uint16_t port);

}  // namespace natter::testing
