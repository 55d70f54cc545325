// Replays inputs through a fuzz target's entry point as an ordinary program, so that the seeds,
// among them every input a fuzz run once found a fault with, are checked by every build and not
// only by the clang fuzz build. A failed check aborts, which fails the test.
//   fuzz_replay_<name> [--lines] <file or folder>...
// --lines: each line of each file is one input, instead of each whole file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run(std::string_view input) {
  // A copy of exactly the input's size, so that a read past its end is a read past an allocation.
  std::vector<uint8_t> bytes(input.begin(), input.end());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  bool lines = false;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lines") {
      lines = true;
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(arg, ec))
        if (entry.is_regular_file()) found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.emplace_back(arg);
    }
  }
  size_t inputs = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (!lines) {
      run(text);
      ++inputs;
      continue;
    }
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      run(std::string_view(text).substr(start, end - start));
      ++inputs;
      start = end + 1;
    }
  }
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  std::printf("%zu inputs from %zu files replayed\n", inputs, files.size());
  return 0;
}
