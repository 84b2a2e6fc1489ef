// natter on a pseudo-terminal, watching the chat at an endpoint, as a person
// would: the endpoint typed at its prompt. Inline, so that NATTER_BINARY is the
// test program's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace natter::testing {

inline std::unique_ptr<PtyProcess> watcher(const std::string& endpoint) {
  auto natter = std::make_unique<PtyProcess>(NATTER_BINARY, std::vector<std::string>{});
  natter->type(endpoint + "\r");
  return natter;
}

}  // namespace natter::testing
