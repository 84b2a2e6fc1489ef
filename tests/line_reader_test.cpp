// The standard-input line reader, over a pipe.
#include "main/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/write_all.h"

namespace natter {
namespace {

// One result of read_line. For a failed read, text holds the error's description, so an expected
// table can list lines and failures together in order.
struct Line {
  bool ok;           // false: the read failed
  std::string text;  // the line, when ok
};

// Everything the reader gives for `input`, up to end of input.
std::vector<Line> read_all(const std::string& input, std::size_t buffer_size) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The input is written from a second thread because a pipe holds a limited amount: writing the
  // 100000-byte line before any read could block for good. Closing the write end is what gives the
  // reader its end of input.
  std::thread writer([&] {
    (void)write_all(fds[1], input);
    ::close(fds[1]);
  });
  LineReader reader(fds[0], buffer_size);
  std::vector<Line> lines;
  std::string line;
  // The bound ends the loop for a reader that never reports end of input, so the comparison fails
  // instead of running for ever.
  for (int guard = 0; guard < 1000; ++guard) {
    auto read = reader.read_line(line);
    // Only a successful read that yields false means end of input. An error is recorded and
    // reading goes on, which is how "after" is seen behind the invalid line.
    if (read.has_value() && !*read) break;
    lines.push_back(read.has_value() ? Line{true, line} : Line{false, read.error().description()});
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

struct ReaderCase {
  const char* name;
  std::string input;
  std::vector<Line> lines;
};

// GoogleTest finds this operator and the PrintTo overloads through the argument's namespace, to
// compare the vectors and to print readable failures.
bool operator==(const Line& a, const Line& b) { return a.ok == b.ok && a.text == b.text; }
void PrintTo(const Line& line, std::ostream* os) {
  *os << (line.ok ? "" : "error ") << '"' << line.text << '"';
}

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class LineReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LineReaderTable, SplitsAndChecksLinesWhateverTheBufferSize) {
  const auto& c = GetParam();
  // Small sizes split CR LF pairs and multibyte characters between buffers. With 3, the first
  // three-byte character fits exactly and the four-byte one after it does not.
  for (std::size_t buffer_size : {1, 2, 3, 7, 4096}) {
    EXPECT_EQ(read_all(c.input, buffer_size), c.lines) << "buffer size " << buffer_size;
  }
}

const std::string kBad = "line is not valid UTF-8";

// One CR directly before the LF belongs to the line ending, so "\r\r\n" leaves "\r". Without an LF
// nothing is stripped, and "last\r" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Table, LineReaderTable,
    ::testing::Values(
        ReaderCase{"empty_input", "", {}},
        ReaderCase{"line_feeds", "a\nbc\n", {{true, "a"}, {true, "bc"}}},
        ReaderCase{"crlf", " ab \r\n", {{true, " ab "}}},
        ReaderCase{"two_crs_and_lf", "\r\r\n", {{true, "\r"}}},
        ReaderCase{"lone_cr_stays", "a\rb\n", {{true, "a\rb"}}},
        ReaderCase{"last_line_without_lf", "a\nlast", {{true, "a"}, {true, "last"}}},
        ReaderCase{"last_line_keeps_its_cr", "a\nlast\r", {{true, "a"}, {true, "last\r"}}},
        ReaderCase{"empty_lines", "\n\n\r\n", {{true, ""}, {true, ""}, {true, ""}}},
        ReaderCase{"tabs_and_blanks_stay", "\t x \t\n", {{true, "\t x \t"}}},
        ReaderCase{"invalid_utf8_is_consumed",
                   "good\nb\xFF"
                   "d\nafter\n",
                   {{true, "good"}, {false, kBad}, {true, "after"}}},
        ReaderCase{"multibyte_across_buffers",
                   "\xE2\x82\xAC\xF0\x9F\x98\x80\n",
                   {{true, "\xE2\x82\xAC\xF0\x9F\x98\x80"}}},
        ReaderCase{
            "long_line", std::string(100000, 'x') + "\n", {{true, std::string(100000, 'x')}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, ReadErrorIsTheSystemError) {
  // A directory can be opened read-only, but reading it fails with EISDIR, which gives a read
  // error without any special setup.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  std::string line;
  const auto read = reader.read_line(line);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), EISDIR);
  ::close(fd);
}

TEST(LineReader, WaitsOnANonBlockingDescriptor) {
  int fds[2];
  // The pipe is still empty for about 50 ms, so an early read fails with EAGAIN. The reader has to
  // wait for data rather than report that as an error or as end of input.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(fds[1], "late\n", 5);
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::string line;
  const auto read = reader.read_line(line);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would end the whole program.
  writer.join();
  ASSERT_TRUE(read.has_value()) << read.error().description();
  EXPECT_EQ(line, "late");
  ::close(fds[0]);
}

}  // namespace
}  // namespace natter
