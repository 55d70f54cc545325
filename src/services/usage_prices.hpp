// What one message cost: the public list price of its model, in US dollars per million tokens of
// each kind. Models the table does not know are priced by the rates of their family (sonnet,
// opus, haiku, …); Sonnet 4 and 4.5 requests above 200K prompt tokens take the long-context rates
// for the whole request, as they are billed.
#pragma once

#include <string_view>

namespace tavik::usage {

struct Rates {
  double input, output, cache_write_5m, cache_write_1h, cache_read;
};

// A model's prices: its own list prices, or its family's.
class Pricing {
 public:
  // `model` as the log names it; `tier` its family (see `tier`), used when no price is listed.
  Pricing(std::string_view model, std::string_view tier);

  // US dollars for one request's tokens (reasoning tokens are output tokens).
  double cost(double input, double output, double cache_write_5m, double cache_write_1h, double cache_read,
              double reasoning) const;

  const Rates& rates() const { return *base_; }

 private:
  const Rates* base_;
  const Rates* long_context_ = nullptr;  // above kLongContextTokens prompt tokens
};

// The rates of a family tier ("sonnet" for a tier not listed).
const Rates& tier_rates(std::string_view tier);
// The listed rates of a model id, or nullptr (then the family's apply).
const Rates* listed_rates(std::string_view model);

}  // namespace tavik::usage
