// The text editor behind the JSON settings writers against a model: every edit of a document's
// text must read back as the same edit made to the parsed value (same keys in the same order,
// same values and number kinds), and an edit that is refused must leave the text as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "services/json_edit.hpp"
#include "support.hpp"

using tavik::Json;
namespace edit = tavik::json_edit;

namespace {

// The names include the empty one, a non-ASCII one, one with an inner quote and one with a
// backslash sequence, so the editor must escape keys when it writes them and match them when it
// looks them up.
const char* const kNames[] = {"mcpServers", "projects", "a", "b", "disabled", "", "\xC3\xA9", "a\"b", "k\\u0041"};
// Every entry is valid JSON text: negative zero, an exponent, an integer one past the largest
// 64-bit unsigned value (so number kinds matter), and nested multi-line values that the editor
// must place inside existing text.
const char* const kValues[] = {"true", "false", "null", "0", "-0", "1E3", "18446744073709551616",
                               "\"text\"", "{}", "[]", "{\n  \"k\": [1, 2]\n}", "[\n  \"x\",\n  {}\n]",
                               "{\"command\":\"run\",\"args\":[\"-v\"]}"};

// Half the time a fixed name; otherwise up to 8 fuzzed bytes, which need not be valid UTF-8.
std::string name(FuzzedDataProvider& p) {
  if (p.ConsumeBool()) return kNames[p.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
  return p.ConsumeRandomLengthString(8);
}

// The result always parses, because unparsable text falls back to "1"; cases 0 and 1 dereference
// its parse without a check.
std::string value(FuzzedDataProvider& p) {
  if (p.ConsumeBool()) return kValues[p.ConsumeIntegralInRange<size_t>(0, std::size(kValues) - 1)];
  std::string text = p.ConsumeRandomLengthString(32);
  return tavik::try_parse_json(text) ? text : "1";
}

// The object at `path` in the model, created where missing; nullptr where a non-object is met.
Json* walk(Json& doc, const edit::Path& path, bool create) {
  Json* at = &doc;
  for (const auto& part : path) {
    // A non-object met on the way makes the path unreachable; this includes a root that is an
    // array or a scalar.
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) {
      if (!create) return nullptr;
      // Creation starts only at the first missing part, after which every later part is created
      // too, so a nullptr result never leaves objects added to the model.
      at = &((*at)[part] = Json::object());
    } else {
      at = &*it;
    }
  }
  // The last part must name an object, since the key goes inside it; an empty path means the root
  // itself.
  return at->is_object() ? at : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  const std::string text = p.ConsumeRandomLengthString(4096);
  auto parsed = tavik::try_parse_json(text);
  // Text that does not parse is dropped, so every run of edits starts from valid JSON.
  if (!parsed) return 0;
  Json model = std::move(*parsed);
  // doc edits the text and model is the reference; after each step the two must agree.
  edit::Document doc(text);

  // At most four steps, fewer when the provider runs out of bytes.
  for (int step = 0; step < 4 && p.remaining_bytes() > 0; ++step) {
    edit::Path path(p.ConsumeIntegralInRange<size_t>(0, 3));
    for (auto& part : path) part = name(p);
    const std::string key = name(p);
    const std::string before = doc.text();
    // 0 sets a value, 1 sets an array, 2 removes, and 3 only reads.
    switch (p.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const std::string v = value(p);
        Json* at = walk(model, path, true);
        const bool done = doc.set(path, key, v);
        // The editor must accept the set exactly where the model could reach an object at path or
        // create one there.
        FUZZ_CHECK(done == (at != nullptr));
        if (at) (*at)[key] = *tavik::try_parse_json(v);
        break;
      }
      case 1: {
        // Zero to three items, so an empty array is set too.
        std::vector<std::string> items(p.ConsumeIntegralInRange<size_t>(0, 3));
        Json array = Json::array();
        for (auto& item : items) {
          item = value(p);
          array.push_back(*tavik::try_parse_json(item));
        }
        Json* at = walk(model, path, true);
        const bool done = doc.set_array(path, key, items);
        FUZZ_CHECK(done == (at != nullptr));
        if (at) (*at)[key] = std::move(array);
        break;
      }
      case 2: {
        Json* at = walk(model, path, false);
        const bool done = doc.remove(path, key);
        // Removal is reported done whenever the parent object exists, whether or not the key was
        // there; erasing an absent key leaves the model as it was.
        FUZZ_CHECK(done == (at != nullptr));
        if (at) at->erase(key);
        break;
      }
      default: {
        Json* at = walk(model, path, false);
        // A read must not change the text, and the reread after the switch checks that too.
        auto found = doc.member(path, key);
        const bool present = at && at->contains(key);
        FUZZ_CHECK(found.has_value() == present);
        if (present) {
          auto v = tavik::try_parse_json(found->text);
          FUZZ_CHECK(v && tavik::fuzz::same_value(*v, (*at)[key]));
          auto items = doc.items(path, key);
          // items must be given exactly when the value is an array, each item's text parsing alone
          // to the matching element.
          FUZZ_CHECK(items.has_value() == (*at)[key].is_array());
          if (items) {
            FUZZ_CHECK(items->size() == (*at)[key].size());
            for (size_t i = 0; i < items->size(); ++i) {
              auto item = tavik::try_parse_json((*items)[i]);
              FUZZ_CHECK(item && tavik::fuzz::same_value(*item, (*at)[key][i]));
            }
          }
        }
        break;
      }
    }
    // Checked after every step, refused ones included: a refused edit leaves the model unchanged,
    // so the text must still read back as the same value.
    auto reread = tavik::try_parse_json(doc.text());
    if (!reread || !tavik::fuzz::same_value(*reread, model)) {
      std::fprintf(stderr, "before:\n%s\nafter:\n%s\nmodel:\n%s\n", before.c_str(), doc.text().c_str(),
                   tavik::to_compact(model).c_str());
      FUZZ_CHECK(false);
    }
  }
  return 0;
}
