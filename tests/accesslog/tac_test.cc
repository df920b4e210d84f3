/*
 * Checks Tac, which reads a file backwards in blocks of kTacBlockSize bytes and gives each
 * complete line, newline included, to a callback, newest first, until the callback returns false.
 * Lines of a block's length or more and an unterminated tail are never given. Anything that is not
 * a regular file, after links are followed, is refused at open with no callback call. Results are
 * compared with expectedLines, which applies the same rules to the content read forwards.
 * readFullAt, getFileSize, lastIndexByte and processBlock are also tested on their own.
 */
#include "accesslog/tac.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv {
namespace {

// A size_t copy of the block size, so that comparisons with string sizes stay unsigned.
constexpr size_t kBlock = size_t(kTacBlockSize);

// Collects every line and lets Tac run to the end; an error fails the test unless the caller asks
// for it through errOut.
std::vector<std::string> tacLines(const std::string& path, Error* errOut = nullptr) {
  std::vector<std::string> got;
  Error err = Tac(path.c_str(), [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  });
  if (errOut) *errOut = err;
  else EXPECT_FALSE(err) << err.text();
  return got;
}

// What a reverse reader must hand over, worked out forwards: every complete
// line shorter than a block, newest first.
std::vector<std::string> expectedLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  // With "a\nb\nc" the loop takes "a\n" and "b\n", then stops because no newline ends "c"; the
  // list is reversed at the end.
  for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
    // nl + 1 - start counts the newline, so a line exactly one block long is left out.
    if (nl + 1 - start < kBlock) lines.push_back(content.substr(start, nl + 1 - start));
  }
  return {lines.rbegin(), lines.rend()};
}

// Lines of varied lengths (1 to 997 bytes with the newline) up to size bytes,
// so that line ends fall at many places relative to the block boundaries.
std::string variedLines(size_t size, unsigned seed) {
  std::string out;
  for (unsigned i = 0; out.size() < size; i++) {
    // len runs from 0 to 996, so each line with its newline is 1 to 997 bytes.
    size_t len = (i * 7919u + seed) % 997;
    // The last line is clipped so the result is exactly size bytes and still ends in a newline; if
    // only one byte is left, that line is the newline alone.
    out.append(std::min(len, size - out.size() - 1), char('a' + i % 26));
    out += '\n';
  }
  return out;
}

struct FileCase {
  const char* name;
  // Built when called, so a case may check its own content, as exactly_one_block does.
  std::function<std::string()> content;
  std::vector<std::string> want;  // empty: expectedLines(content) decides
};

// Cases whose list is empty, such as "empty" and "only_a_long_line", rely on expectedLines giving
// none. kBlock - 2 letters plus the newline make kBlock - 1 bytes, the longest line given. kBlock
// - 1 letters plus the newline fill a whole block, so that line is passed over.
const FileCase kFileCases[] = {
    {"empty", [] { return std::string(); }, {}},
    {"no_newline", [] { return std::string("abc"); }, {}},
    {"unterminated_tail_left_out", [] { return std::string("a\nb\nc"); }, {"b\n", "a\n"}},
    {"empty_lines", [] { return std::string("\n\nx\n"); }, {"x\n", "\n", "\n"}},
    {"lone_newline", [] { return std::string("\n"); }, {"\n"}},
    {"carriage_return_kept", [] { return std::string("a\r\nb\r\n"); }, {"b\r\n", "a\r\n"}},
    {"exactly_one_block",
     [] {
       std::string s = variedLines(kBlock, 3);
       // Checks that the clipping landed the content on exactly one block.
       EXPECT_EQ(s.size(), kBlock);
       return s;
     },
     {}},
    {"one_block_plus_one", [] { return variedLines(kBlock + 1, 5); }, {}},
    {"one_block_minus_one", [] { return variedLines(kBlock - 1, 9); }, {}},
    {"several_blocks", [] { return variedLines(5 * kBlock + 123, 1); }, {}},
    {"several_blocks_unterminated", [] { return variedLines(3 * kBlock, 2) + std::string(500, 't'); }, {}},
    {"longest_line_within_limit",
     [] { return "first\n" + std::string(kBlock - 2, 'L') + "\nlast\n"; },
     {"last\n", std::string(kBlock - 2, 'L') + "\n", "first\n"}},
    {"longest_line_is_the_first", [] { return std::string(kBlock - 2, 'L') + "\nnext\n"; }, {}},
    {"line_of_a_block_passed_over",
     [] { return "first\n" + std::string(kBlock - 1, 'L') + "\nlast\n"; },
     {"last\n", "first\n"}},
    {"long_line_between_blocks",
     [] { return variedLines(2 * kBlock, 4) + std::string(100000, 'L') + "\n" + variedLines(kBlock, 6); },
     {}},
    {"two_long_lines_in_a_row",
     [] {
       // Both long lines reach or pass a block (3 × kBlock + 1 and kBlock + 1 bytes) and are left
       // out, while the short lines on either side are given.
       return variedLines(kBlock / 2, 7) + std::string(3 * kBlock, 'L') + "\n" + std::string(kBlock, 'M') +
              "\n" + variedLines(kBlock / 3, 8);
     },
     {}},
    {"long_first_line", [] { return std::string(2 * kBlock + 17, 'L') + "\nsecond\nthird\n"; },
     {"third\n", "second\n"}},
    {"long_first_line_of_exact_blocks", [] { return std::string(2 * kBlock - 1, 'L') + "\nsecond\n"; },
     {"second\n"}},
    {"only_a_long_line", [] { return std::string(3 * kBlock, 'L') + "\n"; }, {}},
    {"long_unterminated_tail", [] { return "a\nb\n" + std::string(kBlock + 10, 't'); }, {"b\n", "a\n"}},
    {"tail_of_a_block", [] { return "a\nb\n" + std::string(kBlock, 't'); }, {"b\n", "a\n"}},
};

// gtest prints a parameter with PrintTo when a test fails; the case's name stands in for its
// std::function.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class TacFile : public testing::TestWithParam<FileCase> {};

TEST_P(TacFile, HandsOverCompleteLinesNewestFirst) {
  const FileCase& c = GetParam();
  test::TempDir dir;
  std::string content = c.content();
  std::string path = dir.write("log", content);
  // An empty want means expectedLines decides.
  std::vector<std::string> want = c.want.empty() ? expectedLines(content) : c.want;
  std::vector<std::string> got = tacLines(path);
  ASSERT_EQ(got.size(), want.size());
  // The index in the message shows where the first difference lies.
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, TacFile, testing::ValuesIn(kFileCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The concatenation, reversed, is the file up to its last newline.
TEST(Tac, ReversedLinesRebuildTheFile) {
  test::TempDir dir;
  std::string content = variedLines(7 * kBlock + 999, 11) + "unterminated";
  std::vector<std::string> got = tacLines(dir.write("log", content));
  std::string rebuilt;
  for (auto it = got.rbegin(); it != got.rend(); ++it) rebuilt += *it;
  // Holds only while every line, at most 997 bytes, is shorter than a block; "unterminated" is cut
  // off as the tail.
  EXPECT_EQ(rebuilt, content.substr(0, content.rfind('\n') + 1));
}

TEST(Tac, StopsWhenTheCallbackSaysSo) {
  test::TempDir dir;
  std::string path = dir.write("log", variedLines(4 * kBlock, 12));
  for (int stopAt : {1, 2, 200}) {
    int calls = 0;
    // The callback returns false on call number stopAt, so Tac must stop there, with no error,
    // after exactly stopAt calls.
    Error err = Tac(path.c_str(), [&](std::string_view) { return ++calls < stopAt; });
    EXPECT_FALSE(err);
    EXPECT_EQ(calls, stopAt);
  }
  // Stopping at the very first line of the file changes nothing.
  int calls = 0;
  // Read backwards, "a\nb\n" gives "b\n" then "a\n"; the false returned on "a\n" comes at the last
  // line of the walk, which ends there anyway.
  EXPECT_FALSE(Tac(dir.write("short", "a\nb\n").c_str(), [&](std::string_view line) {
    calls++;
    return line != "a\n";
  }));
  EXPECT_EQ(calls, 2);
}

TEST(Tac, FailuresAreReturnedWithoutLines) {
  test::TempDir dir;
  int calls = 0;
  auto count = [&](std::string_view) { return ++calls > 0; };
  Error err = Tac((dir.path() + "/missing").c_str(), count);
  // Each failure carries the step and the path before the system's error text.
  EXPECT_EQ(err.text(), "open " + dir.path() + "/missing: No such file or directory");
  std::string sub = dir.mkdir("sub");
  dir.write("sub/f", "x\n");
  err = Tac(sub.c_str(), count);
  // A directory gets past the open and fails at the read.
  EXPECT_EQ(err.text(), "read " + sub + ": Is a directory");
  // Neither failure reached the callback.
  EXPECT_EQ(calls, 0);
}

// Special files as a pattern may match them; each is made in dir and its
// path returned (empty when it cannot be made here).
struct SpecialCase {
  const char* name;
  std::string (*make)(const test::TempDir& dir);
};

std::string makeFifo(const test::TempDir& dir) {
  std::string path = dir.path() + "/fifo";
  // Returns empty on failure, leaving errno for the caller's message.
  return mkfifo(path.c_str(), 0644) == 0 ? path : "";
}

std::string makeSocket(const test::TempDir& dir) {
  std::string path = dir.path() + "/sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copying at most sizeof sun_path - 1 bytes into the zeroed address keeps sun_path terminated; a
  // longer path would be cut.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket's node in the folder.
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);  // the node stays
  return ok ? path : "";
}

std::string linkToFifo(const test::TempDir& dir) {
  std::string fifo = makeFifo(dir), link = dir.path() + "/link";
  // The link points to the FIFO, so Tac must follow it and judge the target.
  return !fifo.empty() && symlink(fifo.c_str(), link.c_str()) == 0 ? link : "";
}

// /dev/null is a character device that exists without being made.
const SpecialCase kSpecialCases[] = {
    {"fifo", makeFifo},
    {"socket", makeSocket},
    {"character_device", [](const test::TempDir&) { return std::string("/dev/null"); }},
    {"symlink_to_fifo", linkToFifo},
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class TacSpecialFile : public testing::TestWithParam<SpecialCase> {};

TEST_P(TacSpecialFile, IsNeverOpened) {
  test::TempDir dir;
  std::string path = GetParam().make(dir);
  ASSERT_FALSE(path.empty()) << strerror(errno);
  int calls = 0;
  // Tac runs on its own thread, so an open blocked on a FIFO with no writer cannot hang the test.
  auto scan = std::async(std::launch::async, [&] {
    return Tac(path.c_str(), [&](std::string_view) { return ++calls > 0; });
  });
  if (scan.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Blocked in the open of a FIFO: a writer releases it so the test ends.
    int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    scan.wait();
    if (w >= 0) close(w);
    FAIL() << "the scan blocked on " << path;
  }
  Error err = scan.get();
  // Every special file fails at open with the same text, the link included.
  EXPECT_EQ(err.text(), "open " + path + ": not a regular file");
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TacSpecialFile, testing::ValuesIn(kSpecialCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A FIFO with a writer would open at once; it is still refused, and the
// writer's data is left alone.
TEST(Tac, FifoWithWriterIsRefusedToo) {
  test::TempDir dir;
  std::string path = makeFifo(dir);
  ASSERT_FALSE(path.empty());
  // The reader is opened first, because a non-blocking write open of a FIFO with no reader fails.
  int r = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  // Four bytes wait in the FIFO, so an open there would not block.
  ASSERT_EQ(write(w, "x\ny\n", 4), 4);
  EXPECT_EQ(Tac(path.c_str(), [](std::string_view) { return true; }).text(),
            "open " + path + ": not a regular file");
  char buf[8];
  // All four bytes are still there, so Tac read none of them.
  EXPECT_EQ(read(r, buf, sizeof buf), 4) << "nothing was read from the FIFO";
  close(w);
  close(r);
}

// A link to a log file is followed as before.
TEST(Tac, SymlinkToRegularFileIsRead) {
  test::TempDir dir;
  std::string target = dir.write("log", "a\nb\n"), link = dir.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(tacLines(link), (std::vector<std::string>{"b\n", "a\n"}));
}

TEST(ReadFullAt, FillsTheBufferOrSaysHowShortItFell) {
  test::TempDir dir;
  std::string path = dir.write("f", "0123456789");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The test closes fd itself below, then uses the closed descriptor to make getFileSize fail.
  OpenFile file{fd, path};
  char buf[10];
  // The four bytes at offset 6 are the last four of the ten.
  EXPECT_FALSE(readFullAt(file, std::span<char>(buf, 4), 6));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(readFullAt(file, std::span<char>(buf, 10), 0)) << "ending at the end is no failure";
  // Only 5 of the 10 wanted bytes lie past offset 5; the message gives got/wanted.
  EXPECT_EQ(readFullAt(file, std::span<char>(buf, 10), 5).text(), "unexpected number of bytes read (5/10)");
  // Past the end nothing is read, hence 0/3.
  EXPECT_EQ(readFullAt(file, std::span<char>(buf, 3), 20).text(), "unexpected number of bytes read (0/3)");
  Error err;
  EXPECT_EQ(getFileSize(file, err), 10);
  EXPECT_FALSE(err);
  close(fd);
  // On failure the size is 0 and err is set.
  EXPECT_EQ(getFileSize(file, err), 0);
  EXPECT_TRUE(err);
}

struct IndexCase {
  const char* name;
  std::string_view s;
  int64_t want;
};

// The result is the index of the last newline, or -1 if there is none; the NUL before the newline
// does not end the search, since the view's length is 3.
const IndexCase kIndexCases[] = {
    {"empty", "", -1}, {"absent", "abc", -1}, {"only", "\n", 0},
    {"last_of_two", "a\nb\n", 3}, {"first", "\nabc", 0}, {"nul_before", std::string_view("\0\n\0", 3), 1},
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class LastIndexByte : public testing::TestWithParam<IndexCase> {};

TEST_P(LastIndexByte, FindsTheLastNewline) {
  EXPECT_EQ(lastIndexByte(GetParam().s, '\n'), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, LastIndexByte, testing::ValuesIn(kIndexCases),
                         [](const auto& i) { return std::string(i.param.name); });

// One block as Tac sees it while walking backwards; final marks the block that starts the file,
// and carry and goOn are what processBlock must return for it.
struct BlockCase {
  const char* name;
  std::string_view block;
  bool final;
  std::vector<std::string> lines;
  int64_t carry;
  bool goOn;
};

// The bytes up to and including the first newline belong to a line that starts earlier in the
// file. So "ab\ncd\nef" carries "ab\n", 3 bytes; "\nab\n" carries 1; and a block with no newline
// is carried whole. When final, that front part is given as a line instead ("ab\n"), carry is 0
// and goOn is false, while "abcd" gives nothing. The "ef" after the last newline is neither given
// nor carried.
const BlockCase kBlockCases[] = {
    {"front_fragment_carried", "ab\ncd\nef", false, {"cd\n"}, 3, true},
    {"front_fragment_is_first_line", "ab\ncd\nef", true, {"cd\n", "ab\n"}, 0, false},
    {"block_starting_at_a_line", "\nab\n", false, {"ab\n"}, 1, true},
    {"no_newline_carried_whole", "abcd", false, {}, 4, true},
    {"no_newline_at_the_front", "abcd", true, {}, 0, false},
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class ProcessBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(ProcessBlock, HandsOverAndCarries) {
  const BlockCase& c = GetParam();
  std::vector<std::string> got;
  // The callback always agrees, so here goOn is true exactly when the block is not final.
  BlockResult r = processBlock(c.block, [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  }, c.final);
  EXPECT_EQ(got, c.lines);
  EXPECT_EQ(r.carry, c.carry);
  EXPECT_EQ(r.goOn, c.goOn);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessBlock, testing::ValuesIn(kBlockCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qv
