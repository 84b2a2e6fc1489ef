// natter's entry: prepare the process, settle the endpoint, start the live view,
// then post every typed line.
#include <unistd.h>

#include "main/console_input.h"
#include "main/process.h"
#include "view/receiver.h"

int main() {
  natter::prepare_process();
  const auto display = natter::display_for(STDOUT_FILENO);
  natter::LineReader input(STDIN_FILENO);
  const std::string endpoint = natter::choose_endpoint(natter::read_host(input));
  if (auto started = natter::start_receiver(endpoint, display); !started) {
    natter::fail_fatally("failed to spawn thread", started.error());
  }
  natter::run_input_loop(input, endpoint);
  natter::end_process(0);
}
