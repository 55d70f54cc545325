// The list prices of the models people run through the agents, in US dollars per million
// tokens: input, output (reasoning included), cache write for 5 minutes and for 1 hour, cache
// read. Anthropic's prices as published for each model id; for the third-party models that are
// run through Claude Code's Anthropic-compatible endpoints, input that is not read from the
// provider's cache is billed as input, so their cache writes take the input rate.
#include "services/usage_prices.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace tavik::usage {

namespace {

// A request whose prompt (input, cache writes and cache reads together) is larger than this is
// billed at the long-context rates of the models that have them.
constexpr double kLongContextTokens = 200'000;

struct Listed {
  std::string_view id;  // the model id without its date, region or version suffix
  Rates rates;
  const Rates* long_context = nullptr;
};

constexpr Rates kSonnetLongContext{6, 22.5, 7.5, 12, 0.6};

constexpr Listed kClaude[] = {
    {"claude-3-haiku", {0.25, 1.25, 0.3, 0.5, 0.03}},
    {"claude-3-sonnet", {3, 15, 3.75, 6, 0.3}},
    {"claude-3-opus", {15, 75, 18.75, 30, 1.5}},
    {"claude-3-5-haiku", {0.8, 4, 1, 1.6, 0.08}},
    {"claude-3-5-sonnet", {3, 15, 3.75, 6, 0.3}},
    {"claude-3-7-sonnet", {3, 15, 3.75, 6, 0.3}},
    {"claude-sonnet-4", {3, 15, 3.75, 6, 0.3}, &kSonnetLongContext},
    {"claude-sonnet-4-5", {3, 15, 3.75, 6, 0.3}, &kSonnetLongContext},
    {"claude-sonnet-4-6", {3, 15, 3.75, 6, 0.3}, &kSonnetLongContext},
    {"claude-opus-4", {15, 75, 18.75, 30, 1.5}},
    {"claude-opus-4-1", {15, 75, 18.75, 30, 1.5}},
    {"claude-opus-4-5", {5, 25, 6.25, 10, 0.5}},
    {"claude-opus-4-6", {5, 25, 6.25, 10, 0.5}},
    {"claude-haiku-4-5", {1, 5, 1.25, 2, 0.1}},
};

constexpr Listed kThirdParty[] = {
    {"glm-4.5", {0.6, 2.2, 0.6, 0.6, 0.11}},
    {"glm-4.5-air", {0.2, 1.1, 0.2, 0.2, 0.03}},
    {"glm-4.6", {0.6, 2.2, 0.6, 0.6, 0.11}},
    {"kimi-k2", {0.6, 2.5, 0.6, 0.6, 0.15}},
    {"kimi-k2-0711-preview", {0.6, 2.5, 0.6, 0.6, 0.15}},
    {"kimi-k2-0905-preview", {0.6, 2.5, 0.6, 0.6, 0.15}},
    {"kimi-k2-thinking", {0.6, 2.5, 0.6, 0.6, 0.15}},
    {"deepseek-chat", {0.28, 0.42, 0.28, 0.28, 0.028}},
    {"deepseek-reasoner", {0.28, 0.42, 0.28, 0.28, 0.028}},
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "us.anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-opus-4-1@20250805",
// "claude-sonnet-4.5[1m]" and "claude-3-5-haiku-latest" name the same models as their plain ids.
std::string claude_id(std::string_view lower) {
  const size_t at = lower.find("claude-");
  if (at == std::string_view::npos) return {};
  std::string id(lower.substr(at));
  if (size_t cut = id.find_first_of("@[:"); cut != std::string::npos) id.resize(cut);
  std::replace(id.begin(), id.end(), '.', '-');
  auto strip = [&](std::string_view suffix) {
    if (id.ends_with(suffix)) id.resize(id.size() - suffix.size());
  };
  strip("-latest");
  if (size_t dash = id.rfind('-'); dash != std::string::npos && id.size() > dash + 2 && id[dash + 1] == 'v' &&
                                   all_digits(std::string_view(id).substr(dash + 2)))
    id.resize(dash);  // a cloud provider's version suffix
  if (size_t dash = id.rfind('-'); dash != std::string::npos && id.size() - dash - 1 == 8 &&
                                   all_digits(std::string_view(id).substr(dash + 1)))
    id.resize(dash);  // the release date
  return id;
}

const Rates* find(const auto& table, std::string_view id, const Rates** long_context) {
  for (const Listed& l : table)
    if (l.id == id) {
      if (long_context) *long_context = l.long_context;
      return &l.rates;
    }
  return nullptr;
}

const Rates* listed(std::string_view model, const Rates** long_context) {
  std::string lower(model);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (const std::string id = claude_id(lower); !id.empty()) return find(kClaude, id, long_context);
  // Third-party ids may carry their provider ("z-ai/glm-4.6", "moonshotai/kimi-k2").
  std::string_view id(lower);
  if (size_t slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  return find(kThirdParty, id, long_context);
}

}  // namespace

const Rates& tier_rates(std::string_view tier) {
  static constexpr Rates sonnet{3, 15, 3.75, 6, 0.3};
  static constexpr Rates opus{5, 25, 6.25, 10, 0.5};
  static constexpr Rates haiku{1, 5, 1.25, 2, 0.1};
  static constexpr Rates gemini{2, 12, 2, 2, 0.2};
  static constexpr Rates fable{10, 50, 12.5, 20, 1};
  static constexpr Rates codex{5, 30, 5, 5, 1.25};
  if (tier == "opus") return opus;
  if (tier == "haiku") return haiku;
  if (tier == "gemini") return gemini;
  if (tier == "fable") return fable;
  if (tier == "codex") return codex;
  return sonnet;
}

const Rates* listed_rates(std::string_view model) { return listed(model, nullptr); }

Pricing::Pricing(std::string_view model, std::string_view tier) {
  base_ = listed(model, &long_context_);
  if (!base_) {
    base_ = &tier_rates(tier);
    long_context_ = nullptr;
  }
}

double Pricing::cost(double input, double output, double cache_write_5m, double cache_write_1h, double cache_read,
                     double reasoning) const {
  const Rates& r =
      long_context_ && input + cache_write_5m + cache_write_1h + cache_read > kLongContextTokens ? *long_context_ : *base_;
  return (input * r.input + (output + reasoning) * r.output + cache_write_5m * r.cache_write_5m +
          cache_write_1h * r.cache_write_1h + cache_read * r.cache_read) /
         1'000'000.0;
}

}  // namespace tavik::usage
