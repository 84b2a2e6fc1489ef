// The raw protocol client.
#include "support/raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "support/loopback.h"

namespace natter::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

RawClient::RawClient(std::uint16_t port, const char* source)
    : fd_(connect_loopback(port, {.source = source})), connected_(fd_ >= 0) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL turns a write to a connection the server has already closed into an ignored error;
// without it SIGPIPE would end the whole test process.
void RawClient::send(std::string_view bytes) {
  (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The wait starts afresh after each chunk, so `quiet` bounds the gap between chunks and not the
// whole call: with 300 ms, a server sending every 200 ms keeps this reading.
std::string RawClient::receive(std::chrono::milliseconds quiet) {
  std::string result;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

std::string RawClient::receive_first(std::chrono::milliseconds limit) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return {};
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool RawClient::closed_by_server(std::chrono::milliseconds limit) {
  // One deadline for all rounds: bytes still arriving are read and dropped to reach the end of
  // stream, and they don't extend the limit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // A limit of 0 looks once without waiting.
    if (left.count() < 0 ||
        ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0)
      return false;
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;  // an end of stream or a reset
  }
}

void RawClient::abort() {
  // Lingering for zero seconds makes the close below discard unsent data and send a reset, so it
  // has to be set first.
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close();
}

void RawClient::end_sending() { ::shutdown(fd_, SHUT_WR); }

void RawClient::close() {
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may by then belong to something
  // else.
  fd_ = -1;
}

void post_and_close(std::uint16_t port, const char* source, const std::string& text) {
  RawClient post(port, source);
  // The leading byte 1 makes this a post, where a history request opens with byte 0; the
  // destructor then closes the connection.
  post.send("\x01" + text);
}

namespace {

// The text, and whether all that the size field promised came.
std::pair<std::string, bool> read_history(std::uint16_t port) {
  RawClient client(port);
  // The length is given because a view made from "\0" alone would be empty and send nothing.
  client.send(std::string_view("\0", 1));
  const std::string field = client.receive_first(8s);
  std::uint64_t size = 0;
  std::from_chars(field.data(), field.data() + field.size(), size);
  client.send("\x01");
  std::string text;
  // The last chunk may run past the promised size: with 5000 promised and 4096 read, the next
  // receive can bring up to 4096 more, and all of it is kept.
  while (text.size() < size) {
    const std::string more = client.receive_first(8s);
    if (more.empty()) break;
    text += more;
  }
  // Without a size field `size` stays 0 and the length test alone would pass, so a missing reply
  // would look like an empty history.
  const bool whole = !field.empty() && text.size() >= size;
  return {std::move(text), whole};
}

}  // namespace

std::string full_history(std::uint16_t port) { return read_history(port).first; }

std::optional<std::string> whole_history(std::uint16_t port) {
  auto [text, whole] = read_history(port);
  if (!whole) return std::nullopt;
  // A structured binding isn't moved from implicitly on return; without the move the text would be
  // copied.
  return std::move(text);
}

}  // namespace natter::testing
