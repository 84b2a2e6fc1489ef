// Strict checking and lenient decoding of UTF-8.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include "support/reference_history.h"

namespace natter {
namespace {

// U+FFFD encoded as UTF-8; a std::string, so that + can join it to literals in the table.
const std::string kFffd = "\xEF\xBF\xBD";

struct LenientCase {
  const char* name;
  // May hold a NUL, which needs the constructor with an explicit length: a bare literal would end
  // there.
  std::string bytes;
  std::string decoded;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LenientCase.
void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.name; }

class LenientDecoding : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientDecoding, ReplacesEachMaximalIllFormedSubpart) {
  const auto& c = GetParam();
  // Text already in place shows that decoding appends and leaves what was there alone.
  std::string out = "prefix:";
  utf8::append_lenient(out, c.bytes);
  EXPECT_EQ(out, "prefix:" + c.decoded);
  EXPECT_EQ(testing::reference_lenient(c.bytes), c.decoded) << "the test oracle disagrees";
  // Lenient decoding changes nothing exactly when the input is well-formed, so each row also tests
  // the strict check.
  EXPECT_EQ(utf8::is_valid(c.bytes), c.bytes == c.decoded);
}

// E2 82 41 gives one U+FFFD and "A", since E2 82 begins a possible sequence; E0 80 AF gives three,
// since 80 cannot follow E0. Row names become test names: keep them unique, in letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, LenientDecoding,
    ::testing::Values(
        LenientCase{"empty", "", ""},
        LenientCase{"ascii_with_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
        LenientCase{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        LenientCase{"bad_byte_between_letters",
                    "a\xFF"
                    "b",
                    "a" + kFffd + "b"},
        LenientCase{"cut_sequence_then_ascii", "\xE2\x82\x41", kFffd + "A"},
        LenientCase{"cut_at_end", "ok\xF0\x9F\x98", "ok" + kFffd},
        LenientCase{"lone_continuations", "\x80\xBF", kFffd + kFffd},
        LenientCase{"overlong_two_byte", "\xC0\xAF", kFffd + kFffd},
        LenientCase{"overlong_three_byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        LenientCase{"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        LenientCase{"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        LenientCase{"above_10ffff", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        LenientCase{"f5_and_up", "\xF5\xFE", kFffd + kFffd},
        LenientCase{"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        LenientCase{"lead_broken_by_lead", "\xE2\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
        LenientCase{"line_feed_breaks_sequence", "\xE2\x82\n", kFffd + "\n"},
        LenientCase{"long_ascii_then_bad", "abcdefghijklmnop\x80", "abcdefghijklmnop" + kFffd}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace natter
