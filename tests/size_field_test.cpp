// The size field of a history reply.
#include "client/size_field.h"

#include <gtest/gtest.h>

#include <array>

namespace natter {
namespace {

// Copies the input to the front of a zeroed field, so "42" arrives as two digits followed by NULs.
// The copy checks no bound: input must not exceed kSizeFieldLength bytes.
std::optional<std::uint64_t> parse(std::string_view received) {
  std::array<char, kSizeFieldLength> field{};
  std::copy(received.begin(), received.end(), field.begin());
  return parse_size_field(field);
}

TEST(SizeField, DigitsWithNulPaddingOnEitherSide) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs, and the split literals stop "\0" and "42" from merging into
  // the octal escape \042.
  const std::pair<std::string, std::uint64_t> good[] = {
      {"42", 42},
      {"42\0\0\0\0\0\0\0\0"s, 42},
      {"\0\0\0\0\0\0\0\0"s
       "42",
       42},
      {"\0\0\0\0"
       "42\0\0\0\0"s,
       42},
      {"0000000042", 42},
      {"+42", 42},
      {"0", 0},
      {"9999999999", 9999999999ULL},
  };
  // Comparing the optional itself makes a rejected field fail here without being dereferenced.
  for (const auto& [field, size] : good) EXPECT_EQ(parse(field), size) << field;
}

TEST(SizeField, RejectsAnythingButOneNumber) {
  using namespace std::string_literals;
  // NULs may surround the digits but not part them, hence 4, NUL, 2.
  const std::string bad[] = {
      "",         "-42",  "+",          "-",  " 42", "42 ",
      "42\r",     "42\n", "4\0"s + "2", "4x", "++4", "\xFF"s + "42",
      "42\xC3",  // not UTF-8
      "\xC3\xA9",
  };
  for (const auto& field : bad) EXPECT_FALSE(parse(field).has_value()) << '"' << field << '"';
}

}  // namespace
}  // namespace natter
