// Trimming of Unicode white space from both ends of a UTF-8 text.
#pragma once

#include <string_view>

namespace natter {

// `text` must be valid UTF-8. Removes characters with the White_Space property.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace natter
