// The services on a repository made to stall them, through the engine binary as the host sees
// it:
//   - commands.list on a project whose .claude/commands holds 65,000 links to one 10 GiB sparse
//     file (inside the folder, so every link is read: the description's first line only), and
//     the same links pointing at a file outside the folder (not read at all);
//   - skills.list with 10,000 linked skills (all links to one skill folder whose SKILL.md is
//     nearly the 1,000,000-byte limit), and skills.read of one of them;
//   - meanwhile, an mcp.list sent right behind each request on the same worker: how long the
//     other requests of the side panels wait.
// Target: under 1 s each (median), the mcp.list behind them too. The engine's processor time for
// each is printed too: on a loaded machine the wall time is many times that.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine_timing.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavik::Json;
using tavik::bench::load_average;
using tavik::bench::millis_since;
using tavik::bench::spread;
using tavik::bench::spread_text;
using tavik::bench::usage_of;

constexpr int kCommandLinks = 65'000;
constexpr uint64_t kSparseBytes = uint64_t{10} << 30;
constexpr int kSkillLinks = 10'000;
constexpr size_t kSkillBytes = 990'000;
constexpr int kRuns = 5;

void link_farm(const fs::path& dir, int count, const fs::path& target, const char* prefix, const char* suffix) {
  fs::create_directories(dir);
  char name[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "%s%05d%s", prefix, i, suffix);
    fs::create_symlink(target, dir / name);
  }
}

void sparse(const fs::path& file, const std::string& head, uint64_t size) {
  fs::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::perror("sparse file");
    std::exit(1);
  }
  ::close(fd);
}

// Sends `method` and an mcp.list right behind it; the time of each reply from its request.
void measure(tavik::test::EngineProcess& engine, uint64_t& id, const char* label, const std::string& method,
             const Json& params, size_t* entries = nullptr) {
  std::vector<double> own, behind, cpu;
  for (int run = 0; run < kRuns; ++run) {
    const uint64_t first = ++id, second = ++id;
    const double cpu_before = usage_of(engine.pid()).cpu_seconds;
    const auto start = std::chrono::steady_clock::now();
    engine.request(first, method, params);
    engine.request(second, "mcp.list", Json::object());
    double first_ms = -1, second_ms = -1;
    while (first_ms < 0 || second_ms < 0) {
      auto frame = engine.read_frame(std::chrono::seconds(300));
      if (!frame) {
        std::fprintf(stderr, "%s: no reply\n", label);
        std::exit(1);
      }
      const uint64_t got = frame->value("id", uint64_t{0});
      if (got == first) {
        first_ms = millis_since(start);
        if (!frame->contains("result")) {
          std::fprintf(stderr, "%s: %s\n", label, tavik::to_compact(*frame).substr(0, 300).c_str());
          std::exit(1);
        }
        if (entries) *entries = (*frame)["result"].is_array() ? (*frame)["result"].size() : 0;
      } else if (got == second) {
        second_ms = millis_since(start);
      }
    }
    own.push_back(first_ms);
    behind.push_back(second_ms);
    cpu.push_back((usage_of(engine.pid()).cpu_seconds - cpu_before) * 1000.0);
  }
  std::printf("  %-44s %s\n", label, spread_text(spread(own)).c_str());
  // Processor time of the engine for the pair: what the figure is on an idle machine at most.
  std::printf("  %-44s %s\n", "  engine processor time", spread_text(spread(cpu)).c_str());
  std::printf("  %-44s %s\n", "  mcp.list sent right behind it", spread_text(spread(behind)).c_str());
}

}  // namespace

int main() {
  tavik::test::TempDir dir;
  const fs::path home = dir.path() / "home", profile = dir.path() / "profile";
  const fs::path inside = dir.path() / "inside", outside = dir.path() / "outside";
  fs::create_directories(home);
  fs::create_directories(profile);
  const auto setup = std::chrono::steady_clock::now();
  sparse(inside / ".claude/commands/huge.bin", "# Huge file\n", kSparseBytes);
  link_farm(inside / ".claude/commands", kCommandLinks, "huge.bin", "c", ".md");
  sparse(dir.path() / "elsewhere/huge.md", "# Huge file\n", kSparseBytes);
  link_farm(outside / ".claude/commands", kCommandLinks, dir.path() / "elsewhere/huge.md", "c", ".md");
  const fs::path skill = dir.path() / "library/big";
  fs::create_directories(skill);
  {
    std::string text = "---\nname: big\ndescription: A large skill\n---\n";
    text += std::string(kSkillBytes - text.size(), 'x');
    dir.write("library/big/SKILL.md", text);
  }
  link_farm(home / ".claude/skills", kSkillLinks, skill, "s", "");
  std::printf("repository links (set up in %.1f s; load %.2f)\n", millis_since(setup) / 1000.0, load_average());

  tavik::test::EngineProcess engine({"--home", home.string(), "--profile", profile.string()});
  uint64_t id = 0;
  size_t listed = 0;
  measure(engine, id, "commands.list, 65,000 links inside", "commands.list", Json{{"cwd", inside.string()}}, &listed);
  std::printf("    (%zu commands listed)\n", listed);
  measure(engine, id, "commands.list, 65,000 links outside", "commands.list", Json{{"cwd", outside.string()}}, &listed);
  std::printf("    (%zu commands listed)\n", listed);
  measure(engine, id, "skills.list, 10,000 linked skills", "skills.list", Json::object(), &listed);
  std::printf("    (%zu entries listed, the last one saying the list was capped)\n", listed);
  measure(engine, id, "skills.read of the last linked skill", "skills.read",
          Json{{"path", (home / ".claude/skills/s09999").string()}});
  std::printf("  target: median under 1000 ms each (load after: %.2f)\n", load_average());
  engine.close_input();
  engine.wait_exit(std::chrono::seconds(30));
  return 0;
}
