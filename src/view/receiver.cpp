// The receiver thread and its polling loop.
#include "view/receiver.h"

#include <pthread.h>

#include <memory>
#include <mutex>

#include "client/read_messages.h"
#include "view/stdout.h"

namespace natter {
namespace {

struct ReceiverStart {
  std::string endpoint;
  Console console;
};

void* receiver_thread(void* raw) {
  const std::unique_ptr<ReceiverStart> start(static_cast<ReceiverStart*>(raw));
  run_receiver(start->endpoint, start->console);
  return nullptr;
}

}  // namespace

Result<void> recv_loop(std::string_view endpoint, const Console& console,
                       std::chrono::milliseconds timeout) {
  HistoryLines shown;
  // The bytes of the last fetch that changed nothing, or of the history shown
  // before the last redraw: the next fetch fills the same memory, so polling an
  // unchanged history touches no new pages.
  ByteBuffer spare;
  for (;;) {
    auto fetched = read_messages(endpoint, timeout, std::move(spare));
    if (!fetched) return {};
    if (*fetched == shown) {
      spare = fetched->release_bytes();
      continue;
    }
    if (auto printed = print_console(*fetched, console); !printed) return printed;
    spare = shown.release_bytes();
    shown = std::move(*fetched);
  }
}

void run_receiver(std::string_view endpoint, const Console& console) {
  (void)recv_loop(endpoint, console);
  Result<void> written;
  {
    const std::lock_guard lock(stdout_lock());
    written = write_all(console.fd, "Connection closed\n");
  }
  if (!written) write_diagnostic("failed printing to stdout", written.error());
}

Result<void> start_receiver(std::string endpoint, Display display) {
  auto start = std::make_unique<ReceiverStart>(
      ReceiverStart{std::move(endpoint), Console{STDOUT_FILENO, display}});
  pthread_t thread;
  if (const int rc = ::pthread_create(&thread, nullptr, receiver_thread, start.get()); rc != 0) {
    return fail(Error::system(rc));
  }
  (void)start.release();  // the thread owns it now
  ::pthread_detach(thread);
  return {};
}

}  // namespace natter
