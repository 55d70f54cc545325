#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/temp_dir.hpp"

namespace tavik::files {
namespace {

using test::TempDir;

std::string lines_of(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += "{\"n\":" + std::to_string(i) + "}\n";
  return out;
}

std::vector<int> numbers(const std::vector<Json>& records) {
  std::vector<int> out;
  for (const auto& r : records) out.push_back(r.value("n", -1));
  return out;
}

TEST(OpenRegular, RefusesUnsafePathsAndNonRegularFiles) {
  TempDir dir;
  EXPECT_EQ(open_regular("relative/file").error().display(), "Unsafe absolute file path");
  EXPECT_EQ(open_regular(dir.str() + "/../x").error().display(), "Unsafe absolute file path");
  EXPECT_EQ(open_regular(dir.str()).error().display(), "Expected a regular file");
  // A FIFO without a writer would block a plain open; it must be refused at once.
  const std::string fifo = dir.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(open_regular(fifo).error().display(), "Expected a regular file");
  EXPECT_EQ(open_regular(dir.str() + "/missing").error().kind(), ErrorKind::Io);
  // Symbolic links are followed.
  dir.write("target.txt", "x");
  ASSERT_EQ(::symlink((dir.str() + "/target.txt").c_str(), (dir.str() + "/link").c_str()), 0);
  auto file = open_regular(dir.str() + "/link");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 1u);
  EXPECT_GE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 1);
}

TEST(ReadBounded, ReadsWholeFilesWithinTheCappedLimit) {
  TempDir dir;
  const auto small = dir.write("small", "hello").string();
  EXPECT_EQ(*read_bounded(small, 5), "hello");
  EXPECT_EQ(read_bounded(small, 4).error().display(), "File exceeds byte limit");
  EXPECT_EQ(*read_bounded(dir.write("empty", "").string(), 0), "");
  // The caller's 100 MiB is cut to the 32 MiB cap, so a sparse 40 MiB file is refused.
  const std::string big = dir.str() + "/big";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 40ll * 1024 * 1024), 0);
  ::close(fd);
  EXPECT_EQ(read_bounded(big, 100ull * 1024 * 1024).error().display(), "File exceeds byte limit");
}

TEST(Utf8WithoutPartialSuffix, DropsOnlyACutFinalCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a\xE2\x82\xAC", "a\xE2\x82\xAC"},           // whole euro sign kept
      {"a\xE2\x82", "a"},                           // cut three-byte character dropped
      {"a\xE2", "a"},                               // cut after its lead byte
      {"a\xF0\x9F\x98", "a"},                       // cut four-byte character
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},             // invalid byte inside becomes U+FFFD
      {"a\xE0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD"},   // not a prefix of any character: replaced
      {"a\x80", "a\xEF\xBF\xBD"},                   // stray continuation byte: replaced
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_without_partial_suffix(c.in), c.out) << c.in;
}

TEST(ReadUtf8Prefix, CutsAtTheLimitWithoutReplacementCharacter) {
  TempDir dir;
  const auto path = dir.write("t", "ab\xE2\x82\xAC" "cd").string();  // "ab€cd"
  EXPECT_EQ(*read_utf8_prefix(path, 4), "ab");
  EXPECT_EQ(*read_utf8_prefix(path, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(*read_utf8_prefix(path, 1000), "ab\xE2\x82\xAC" "cd");
  EXPECT_EQ(read_utf8_prefix(dir.str(), 10).error().display(), "Expected a regular file");
}

TEST(ReadUtf8Edges, WholeFileWhenItFitsElseHeadAndTail) {
  TempDir dir;
  const auto small = dir.write("small", "0123456789").string();
  auto whole = read_utf8_edges(small, 6, 6);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->head, "0123456789");
  EXPECT_EQ(whole->tail, "");
  EXPECT_EQ(whole->size, 10u);
  EXPECT_FALSE(whole->truncated);

  // "€" at both edges: the head cut drops it, the tail cut shows U+FFFD for its lost start.
  const auto path = dir.write("big", "ab\xE2\x82\xAC" "MIDDLE" "\xE2\x82\xAC" "yz").string();
  auto edges = read_utf8_edges(path, 4, 4);
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->head, "ab");
  EXPECT_EQ(edges->tail, "\xEF\xBF\xBD\xEF\xBF\xBD" "yz");
  EXPECT_EQ(edges->size, 16u);
  EXPECT_TRUE(edges->truncated);
}

// The reusable-buffer reader gives read_utf8_edges' texts once decoded, whole or line by line,
// file after file through one buffer, with readable padding behind each view.
TEST(ReadEdgesInto, DecodedAsReadUtf8EdgesWholeOrLineByLine) {
  TempDir dir;
  const std::string contents[] = {
      "0123456789",                                              // fits whole
      "ab\xE2\x82\xAC" "MIDDLE" "\xE2\x82\xAC" "yz",             // characters cut at both edges
      "a\xFF\nb" "MIDDLE-MIDDLE" "y\xC0\nz\xE2\x82",               // invalid bytes, line feeds
      std::string(40, 'x') + "\xED\xA0\x80\n" + std::string(40, 'y'),  // a surrogate in the middle
      "\xF0\x9F\x98",                                            // only a cut character
      "",
  };
  auto by_lines = [](std::string_view bytes) {
    std::string out;
    for (size_t start = 0;;) {
      const size_t nl = bytes.find('\n', start);
      out += utf8_lossy(bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) return out;
      out += '\n';
      start = nl + 1;
    }
  };
  EdgeBuffer buffer;
  for (uint64_t window : {4u, 6u, 41u, 64u}) {
    for (size_t i = 0; i < std::size(contents); ++i) {
      const auto path = dir.write("f" + std::to_string(i), contents[i]).string();
      auto expected = read_utf8_edges(path, window, window);
      auto got = read_edges_into(path, window, window, 64, buffer);
      ASSERT_TRUE(expected && got);
      EXPECT_EQ(utf8_lossy(got->head), expected->head) << i << " " << window;
      EXPECT_EQ(utf8_lossy(got->tail), expected->tail) << i << " " << window;
      EXPECT_EQ(by_lines(got->head), expected->head) << i << " " << window;
      EXPECT_EQ(by_lines(got->tail), expected->tail) << i << " " << window;
      EXPECT_EQ(got->size, expected->size);
      EXPECT_EQ(got->truncated, expected->truncated);
      volatile char sink = 0;
      for (std::string_view part : {got->head, got->tail})
        for (size_t k = 0; k < 64; ++k) sink = sink ^ part.data()[part.size() + k];
    }
  }
  EXPECT_FALSE(read_edges_into(dir.path().string(), 4, 4, 64, buffer));
}

TEST(ReadJsonlTail, KeepsTheLastRecordsOfWholeLines) {
  TempDir dir;
  // Last line without a line feed still counts; bad and blank lines are skipped; CRLF is fine.
  const std::string text = "{\"n\":1}\nnot json\n\n{\"n\":2}\r\n{\"n\":3}";
  const auto path = dir.write("a.jsonl", text).string();
  auto all = read_jsonl_tail(path, 100, 1 << 20);
  ASSERT_TRUE(all);
  EXPECT_EQ(numbers(all->records), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(all->size, text.size());
  EXPECT_EQ(all->bytes_read, text.size());

  const auto five = dir.write("five.jsonl", lines_of(1, 5)).string();
  EXPECT_EQ(numbers(read_jsonl_tail(five, 2, 1 << 20)->records), (std::vector<int>{4, 5}));

  // Nothing is read for a zero count, a zero byte budget or a file above the ceiling.
  for (auto [records, bytes, ceiling] : {std::tuple<size_t, uint64_t, std::optional<uint64_t>>{0, 100, {}},
                                         {5, 0, {}},
                                         {5, 100, 10}}) {
    auto none = read_jsonl_tail(five, records, bytes, ceiling);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->records.empty());
    EXPECT_EQ(none->bytes_read, 0u);
    EXPECT_EQ(none->size, 40u);
  }
}

TEST(ReadJsonlTail, NeverReturnsTheLineCutAtTheWindowStart) {
  TempDir dir;
  // The window starts inside "1234567": its fragment "4567" is valid JSON but must not come back.
  const auto path = dir.write("cut.jsonl", "1234567\n{\"n\":9}\n").string();
  auto tail = read_jsonl_tail(path, 10, 12);
  ASSERT_TRUE(tail);
  EXPECT_EQ(numbers(tail->records), (std::vector<int>{9}));

  // One line longer than the window: no records at all.
  const auto huge = dir.write("huge.jsonl", "{\"s\":\"" + std::string(5000, 'x') + "\"}\n").string();
  EXPECT_TRUE(read_jsonl_tail(huge, 10, 1000)->records.empty());
}

TEST(ReadJsonlWindow, PagesBackwardsToTheStartWithOffsets) {
  TempDir dir;
  const std::string content = lines_of(1, 20);
  const auto path = dir.write("w.jsonl", content).string();
  std::vector<int> seen;
  std::optional<uint64_t> end;
  int pages = 0;
  for (;;) {
    auto window = read_jsonl_window(path, end, 30);
    ASSERT_TRUE(window);
    ASSERT_LT(++pages, 50) << "paging made no progress";
    std::vector<int> page;
    for (const auto& [offset, value] : window->records) {
      // Every offset is where that record's line starts.
      const std::string line = to_compact(value) + "\n";
      EXPECT_EQ(content.substr(offset, line.size()), line);
      page.push_back(value["n"].get<int>());
    }
    seen.insert(seen.begin(), page.begin(), page.end());
    EXPECT_EQ(window->size, content.size());
    if (window->start == 0) break;
    end = window->start;
  }
  std::vector<int> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);  // each record exactly once, in file order
}

TEST(ReadJsonlWindow, EdgesOfTheWindow) {
  TempDir dir;
  const auto path = dir.write("w.jsonl", lines_of(1, 3)).string();  // 24 bytes

  auto at_zero = read_jsonl_window(path, 0, 100);
  ASSERT_TRUE(at_zero);
  EXPECT_TRUE(at_zero->records.empty());
  EXPECT_EQ(at_zero->start, 0u);
  EXPECT_EQ(at_zero->size, 24u);

  // An end beyond the file is the file's size.
  auto beyond = read_jsonl_window(path, 1000, 100);
  EXPECT_EQ(beyond->records.size(), 3u);
  EXPECT_EQ(beyond->start, 0u);

  // An end inside a line: that partial last line does not parse and is not returned.
  auto inside = read_jsonl_window(path, 20, 100);
  ASSERT_EQ(inside->records.size(), 2u);
  EXPECT_EQ(inside->records[1].second["n"], 2);

  // Above the ceiling, or with no byte budget: nothing.
  EXPECT_TRUE(read_jsonl_window(path, std::nullopt, 100, 10)->records.empty());
  EXPECT_TRUE(read_jsonl_window(path, std::nullopt, 0)->records.empty());

  // A window that lies wholly inside one long line gives no records and a cursor below it, so a
  // reader paging backwards still moves on.
  const std::string long_line = "{\"s\":\"" + std::string(100, 'x') + "\"}\n";
  const auto lp = dir.write("long.jsonl", "{\"n\":1}\n" + long_line).string();
  auto mid = read_jsonl_window(lp, std::nullopt, 50);
  ASSERT_TRUE(mid);
  EXPECT_TRUE(mid->records.empty());
  EXPECT_EQ(mid->start, 8u + long_line.size() - 50);  // below the window, never its end
  auto below = read_jsonl_window(lp, mid->start, 100);
  ASSERT_EQ(below->records.size(), 1u);
  EXPECT_EQ(below->records[0].first, 0u);
  EXPECT_EQ(below->start, 0u);
}

}  // namespace
}  // namespace tavik::files
