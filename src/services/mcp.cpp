/*
 * Lists the MCP servers configured for several agents and switches single servers on or off.
 * Listing reads each agent's files leniently and turns every server into a record holding engine,
 * scope, transport, a display target and a disabled flag. A toggle first re-lists and requires a
 * matching record, then hands off to an engine-specific edit. Claude global and local servers are
 * disabled by moving their entry into a private side file and back. Project servers change name
 * lists, Codex changes an `enabled` line, and Antigravity changes a `disabled` flag. Each JSON
 * edit is applied both to the parsed document and, through json_edit, to the file's text; the text
 * is written only when it parses back to that document and the file still holds the bytes that
 * were read.
 */
#include "services/mcp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uidna.h>

#include <cerrno>
#include <unordered_set>

#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "core/validate.hpp"
#include "services/fs.hpp"
#include "services/json_edit.hpp"

namespace tavik {

namespace {

// Byte cap for reading any config file; checked_text applies the same cap to edited text, so a
// write never produces a file that load would refuse.
constexpr uint64_t kConfigReadLimit = 5'000'000;
// Caps on how much of each structure a listing walks; once a cap is reached, further entries are
// skipped rather than failing the listing.
constexpr size_t kMaxProjectDirs = 500;
constexpr size_t kMaxServersPerObject = 500;
constexpr size_t kMaxProjects = 500;
constexpr size_t kMaxSideProjectsScanned = 500;
constexpr size_t kMaxCodexServers = 500;
// Unlike the caps above, going past this one fails the whole listing in list().
constexpr size_t kMaxRecords = 250'000;
// No agent nests its settings more than a few levels; a deeper file is refused rather than
// walked, and a rewrite never makes a file the store could not read back.
constexpr size_t kMaxConfigDepth = 512;
constexpr size_t kMaxTargetUnits = 16'384;  // UTF-16 units, as the host counts
// private_side_path resets the side file's permission bits to exactly this whenever they differ.
constexpr mode_t kSideFileMode = 0600;

// Each file path below is relative to the home directory or to a project directory.
constexpr std::string_view kClaudeJson = ".claude.json";
constexpr std::string_view kProjectMcpJson = ".mcp.json";
constexpr std::string_view kSideFile = "claude-mcp-disabled.json";
constexpr std::string_view kCodexConfig = ".codex/config.toml";
constexpr std::string_view kAntigravityGlobal = ".gemini/config/mcp_config.json";
constexpr std::string_view kAntigravityProject = ".agents/mcp_config.json";
// Shown instead of an http(s) target that display_url cannot rewrite, so such an address is never
// shown as written.
constexpr std::string_view kRemoteServer = "[remote server]";

// Fixed error messages returned through fail_text.
constexpr std::string_view kTooManyProjects = "Too many project directories";
constexpr std::string_view kSideNotRegular = "MCP sidecar is not a regular file";
constexpr std::string_view kConfigNotFound = "MCP config not found";
constexpr std::string_view kInvalidJson = "Invalid MCP JSON config";
constexpr std::string_view kExpectedObject = "Expected MCP config object";
constexpr std::string_view kInvalidObject = "Invalid MCP object";
constexpr std::string_view kRecordLimit = "MCP inventory exceeds record limit";
constexpr std::string_view kInvalidName = "Invalid MCP server name";
constexpr std::string_view kServerChanged = "MCP server changed; refresh and try again";
constexpr std::string_view kUnknownEngine = "Unknown MCP engine";
constexpr std::string_view kMissingProject = "Missing MCP project path";
constexpr std::string_view kProjectNotKnown = "MCP project is not in the inventory";
constexpr std::string_view kProjectServerMissing = "Project MCP server not found";
constexpr std::string_view kInvalidClaudeScope = "Invalid Claude MCP scope";
constexpr std::string_view kSourceMissing = "MCP server not found; refresh and try again";
constexpr std::string_view kDestinationTaken =
    "MCP destination already contains this server; refresh before changing it";
constexpr std::string_view kConfigChanged = "MCP config changed on disk; refresh and try again";
constexpr std::string_view kRollbackFailed = "MCP update failed and rollback failed: ";
constexpr std::string_view kCodexEncoding = "Invalid Codex config encoding";
constexpr std::string_view kCodexServerMissing = "MCP server not found in config.toml";
constexpr std::string_view kInvalidAntigravityScope = "Invalid Antigravity MCP scope";
constexpr std::string_view kInvalidAntigravityConfig = "Invalid Antigravity MCP config";
constexpr std::string_view kTooDeep = "MCP config is nested too deeply";
constexpr std::string_view kTooLarge = "MCP config would grow past its size limit";
constexpr std::string_view kEditFailed = "MCP config could not be edited in place";
// A side file that does not exist yet starts as an empty object laid out over lines.
constexpr std::string_view kNewSideFile = "{\n}\n";

// Wraps a fixed message into a failed Result.
std::unexpected<Error> fail_text(std::string_view text) { return fail_message(std::string(text)); }

// ---- files ---------------------------------------------------------------------------------

struct Loaded {
  // The parsed document and the exact bytes it came from: the bytes are the base for text edits
  // and the expectation for the conditional write.
  Json doc;
  std::string bytes;
};

// Depth is measured before parsing, so an over-deep file is refused without handing it to the
// parser; a valid top level that is not an object is also refused.
Result<Json> parse_config(std::string_view bytes) {
  if (json_nesting_depth(bytes) > kMaxConfigDepth) return fail_text(kTooDeep);
  auto doc = try_parse_json(bytes);
  if (!doc) return fail_text(kInvalidJson);
  if (!doc->is_object()) return fail_text(kExpectedObject);
  return std::move(*doc);
}

// Symlinks on the path are refused before reading; a missing file maps to kConfigNotFound, while
// every other read error passes through unchanged.
Result<Loaded> load(const std::string& path) {
  if (auto clean = safe_file::no_symlinks(path); !clean) return fail(clean.error());
  auto bytes = safe_file::read(path, kConfigReadLimit);
  if (!bytes) {
    if (safe_file::is_not_found(bytes.error())) return fail_text(kConfigNotFound);
    return fail(bytes.error());
  }
  auto doc = parse_config(*bytes);
  if (!doc) return fail(doc.error());
  return Loaded{std::move(*doc), std::move(*bytes)};
}

// Listing is forgiving: a missing or broken file contributes nothing.
Json load_or_empty(const std::string& path) {
  // Every failure, including a parse error or symlink refusal, becomes an empty object here.
  auto loaded = load(path);
  return loaded ? std::move(loaded->doc) : Json::object();
}

// The bytes of a file that may be missing (nullopt).
Result<std::optional<std::string>> optional(const std::string& path) {
  // Reads without parsing; a missing file is a successful empty optional, so callers can tell
  // "absent" from a real error.
  if (auto clean = safe_file::no_symlinks(path); !clean) return fail(clean.error());
  auto bytes = safe_file::read(path, kConfigReadLimit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (safe_file::is_not_found(bytes.error())) return std::optional<std::string>();
  return fail(bytes.error());
}

// A toggle edits the file's text, so that everything it does not change (numbers beyond what a
// parsed value keeps, the layout) stays byte for byte. The same change is also made to the parsed
// document; the edited text is written only when it means exactly that, and when it stays within
// the bounds the store reads.
Result<std::string> checked_text(const json_edit::Document& edited, const Json& expected) {
  // The size and depth checks repeat what load and parse_config enforce, so the written file can
  // be read back by the store. A reparse that differs from the parsed edit fails with kEditFailed
  // and nothing is written.
  const std::string& text = edited.text();
  if (text.size() > kConfigReadLimit) return fail_text(kTooLarge);
  if (json_nesting_depth(text) > kMaxConfigDepth) return fail_text(kTooDeep);
  auto reread = try_parse_json(text);
  if (!reread || *reread != expected) return fail_text(kEditFailed);
  return text;
}

Result<void> write_edit(const std::string& path, const json_edit::Document& edited, const Json& expected,
                        const std::string& old) {
  // Writing is conditional on the file still holding `old`, the bytes the edit started from.
  auto text = checked_text(edited, expected);
  if (!text) return fail(text.error());
  return safe_file::atomic(path, *text, safe_file::Expectation::holding(old));
}

// True when the item text is the JSON string `name`.
bool names(std::string_view item, std::string_view name) {
  if (!item.starts_with('"')) return false;
  auto value = try_parse_json(item);
  return value && value->is_string() && value->get_ref<const std::string&>() == name;
}

// The object at `keys` below `root`, creating missing objects on the way.
Result<Json*> map_path(Json& root, const std::vector<std::string>& keys) {
  // Walks `keys` inside the parsed document the way json_edit::Document::set walks the text,
  // creating each missing level as an empty object. A non-object at any step, or at the end, fails
  // with kInvalidObject.
  Json* at = &root;
  for (const auto& key : keys) {
    if (!at->is_object()) return fail_text(kInvalidObject);
    auto it = at->find(key);
    if (it == at->end()) {
      (*at)[key] = Json::object();
      at = &(*at)[key];
    } else {
      at = &*it;
    }
  }
  if (!at->is_object()) return fail_text(kInvalidObject);
  return at;
}

// ---- records -------------------------------------------------------------------------------

std::string transport(const Json& server) {
  // Only an explicit "sse" or "http" ends the choice here; any other value, such as "stdio", falls
  // through to inference from fields. For example, {"url": "…", "command": "x"} counts as stdio.
  auto kind = member_string(server, "type");
  if (!kind) kind = member_string(server, "transport");
  if (kind == "sse") return "sse";
  if (kind == "http") return "http";
  if (member_string(server, "serverUrl") || member_string(server, "httpUrl")) return "http";
  if (member_string(server, "url") && !member_string(server, "command")) return "http";
  if (member_string(server, "sseUrl")) return "sse";
  return "stdio";
}

Json record(std::string_view engine, std::string_view name, std::string_view scope,
            std::string transport_kind, std::string target_text, bool disabled,
            const std::optional<std::string>& project, std::optional<bool> can_reauth) {
  // canToggle is always true; projectPath and canReauth are only present when given.
  Json r = Json::object();
  r["engine"] = engine;
  r["name"] = name;
  r["scope"] = scope;
  r["transport"] = std::move(transport_kind);
  r["target"] = std::move(target_text);
  r["disabled"] = disabled;
  r["canToggle"] = true;
  if (project) r["projectPath"] = *project;
  if (can_reauth) r["canReauth"] = *can_reauth;
  return r;
}

bool list_holds(const Json* names, std::string_view name) {
  // A missing list, or one that is not an array, holds nothing; only string entries can match.
  if (!names || !names->is_array()) return false;
  for (const auto& n : *names)
    if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
  return false;
}

void append(Json& records, std::string_view engine, std::string_view scope,
            const std::optional<std::string>& project, const Json* servers, bool held,
            const Json* disabled_list, const Json* hidden_by = nullptr) {
  // `taken` also counts entries skipped by hidden_by, so at most kMaxServersPerObject entries are
  // looked at, shown or not.
  if (!servers || !servers->is_object()) return;
  size_t taken = 0;
  for (auto it = servers->begin(); it != servers->end() && taken < kMaxServersPerObject; ++it, ++taken) {
    // Stops once the listing is one record past kMaxRecords; list() then sees the overflow and
    // fails.
    if (records.size() > kMaxRecords) return;  // the caller fails the listing
    const std::string& name = it.key();
    if (hidden_by && hidden_by->is_object() && hidden_by->contains(name)) continue;
    const Json& server = it.value();
    const std::string kind = transport(server);
    // Held entries are always disabled; otherwise a server is disabled by a true "disabled" flag
    // or by being named in disabled_list.
    bool disabled = held;
    if (!held) {
      const Json* flag = member(server, "disabled");
      disabled = (flag && flag->is_boolean() && flag->get<bool>()) || list_holds(disabled_list, name);
    }
    std::optional<bool> can_reauth;
    // Only Claude records carry canReauth, which is true for any non-stdio transport.
    if (engine == "claude") can_reauth = kind != "stdio";
    records.push_back(record(engine, name, scope, kind, mcp::target(server), disabled, project, can_reauth));
  }
}

// The side file's servers of one place; a live server of the same name hides its held copy.
void append_held(Json& records, std::string_view scope, const std::optional<std::string>& project,
                 const Json* held, const Json* live) {
  // Held copies are disabled Claude records; a live entry of the same name is passed as hidden_by
  // and suppresses its held copy.
  append(records, "claude", scope, project, held, true, nullptr, live);
}

// ---- Codex config.toml ---------------------------------------------------------------------

struct CodexServer {
  std::string name;
  std::optional<std::string> command;
  std::optional<std::string> url;
  // A section without an `enabled` key counts as enabled.
  bool enabled = true;
};

// Strips every leading and trailing quote of either kind, not a matched pair: "'a'" becomes a.
// This is not a TOML string parse.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// ASCII-only case folding; strings of different lengths never match.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kCodexSectionPrefix = "[mcp_servers.";

// Accepts only headers of the form [mcp_servers.NAME] with a non-empty NAME that contains no '.'
// or ']'. So [mcp_servers.x.env] and [mcp_servers."a.b"] are both rejected.
std::optional<std::string> codex_section_name(std::string_view line) {
  if (!line.starts_with(kCodexSectionPrefix) || !line.ends_with("]")) return std::nullopt;
  auto name = line.substr(kCodexSectionPrefix.size(), line.size() - kCodexSectionPrefix.size() - 1);
  if (name.empty() || name.find_first_of(".]") != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

Json codex_record(const CodexServer& s) {
  Json fields = Json::object();
  if (s.url) fields["url"] = *s.url;
  if (s.command) fields["command"] = *s.command;
  // The transport is http exactly when a url is set, and so is canReauth; the target prefers url
  // over command, following mcp::target's key order.
  return record("codex", s.name, "global", s.url ? "http" : "stdio", mcp::target(fields),
                !s.enabled, std::nullopt, s.url.has_value());
}

// Scans the TOML line by line rather than parsing it; `current` collects keys until the next
// bracket line, and `finish` turns an open section into a record.
void append_codex(Json& records, std::string_view text) {
  CodexServer current;
  bool open = false;  // a server section is being read
  size_t count = 0;
  auto finish = [&] {
    if (open && count < kMaxCodexServers) {
      records.push_back(codex_record(current));
      ++count;
    }
    open = false;
  };
  size_t pos = 0;
  // A final line without a newline sets pos to size+1, so it is still scanned and the loop then
  // ends; empty text is scanned as one empty line.
  while (pos <= text.size() && count < kMaxCodexServers) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // The CR is dropped first, so CRLF files give the same keys as LF files.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    // Any bracket line closes the current section, even a sub-table such as [mcp_servers.x.env].
    // Keys that follow are ignored until the next valid server header.
    if (line.starts_with('[')) {
      finish();
      if (auto name = codex_section_name(line)) {
        current = CodexServer{*name};
        open = true;
      }
      continue;
    }
    if (!open) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, eq));
    const auto value = strip_quotes(trim(line.substr(eq + 1)));
    if (key == "command") current.command = std::string(value);
    else if (key == "url") current.url = std::string(value);
    else if (key == "enabled") current.enabled = !ascii_iequals(value, "false");
  }
  // Records the last section, which no further header closes.
  finish();
}

// ---- display targets -----------------------------------------------------------------------

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex has already accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Decodes each complete %XX, e.g. "%41" to A; a short or non-hex sequence such as "%4" or "%zz" is
// kept literally.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A host name in its ASCII (punycode) form, lowercased; nullopt when it is not a valid host.
std::optional<std::string> ascii_host(std::string_view raw) {
  // Decoding comes first, so percent-encoded controls or delimiters are rejected just like literal
  // ones. A pure-ASCII host is only lowercased ("Example.COM" becomes "example.com"), while
  // non-ASCII goes through ICU's UTS #46 conversion with the bidi check.
  const std::string decoded = percent_decode(raw);
  if (decoded.empty()) return std::nullopt;
  bool ascii = true;
  for (unsigned char c : decoded) {
    if (c >= 0x80) ascii = false;
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  }
  if (ascii) {
    std::string out;
    for (char c : decoded) out += ascii_lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // If this buffer proves too small, ICU reports a failure status and the host is rejected.
  std::string out(decoded.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Hyphen-placement and empty-label findings are tolerated; any other IDNA error rejects the
  // host.
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// Controls, space, bytes from 0x7f up and the listed delimiters become uppercase %XX, e.g. space
// becomes %20. '%' itself passes, so existing escapes stay as they are.
void percent_encode_path(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : segment) {
    const bool escape = c <= 0x20 || c >= 0x7f ||
                        std::string_view("\"#<>?`{}").find(static_cast<char>(c)) != std::string_view::npos;
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Single- and double-dot path segments, including their percent-encoded spellings in either letter
// case.
bool is_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_dot_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// An http(s) address written out again without user name, password, query and fragment, in
// the usual serialised form (lowercase scheme and host, default port dropped, "/" for no path).
std::optional<std::string> display_url(std::string_view text) {
  // Surrounding blanks and controls are not part of an address; tabs and newlines inside are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  const size_t colon = input.find(':');
  std::string scheme;
  for (char c : std::string_view(input).substr(0, colon)) scheme += ascii_lower(c);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string host;
  std::string_view port;
  // A bracketed IPv6 host is only checked for hex digits, colons and dots, then lowercased; after
  // ']' only nothing or ":port" is allowed.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
      host += ascii_lower(c);
    }
    if (host.empty()) return std::nullopt;
    host = "[" + host + "]";
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // The port starts after the first colon of an unbracketed authority; the name part must pass
    // ascii_host.
    const size_t port_colon = authority.find(':');
    auto name = ascii_host(authority.substr(0, port_colon));
    if (!name) return std::nullopt;
    host = std::move(*name);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }

  std::string port_text;
  // Digits only, and failing as soon as the value passes 65535. The scheme's default port (443 for
  // https, otherwise 80) is dropped, so "h:0080" on http gives no port; an empty port, as in "h:",
  // is simply dropped.
  if (!port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    const uint32_t default_port = scheme == "https" ? 443 : 80;
    if (value != default_port) port_text = ":" + std::to_string(value);
  }

  // Query and fragment are cut here and never reach the output.
  const std::string_view raw_path = tail.substr(0, tail.find_first_of("?#"));
  std::vector<std::string> segments;
  bool trailing_empty = false;
  if (!raw_path.empty()) {
    // raw_path always starts with the separator that ended the authority, so segment scanning
    // begins at index 1.
    size_t pos = 1;  // skip the separator that ended the authority
    for (;;) {
      const size_t sep = raw_path.find_first_of("/\\", pos);
      const auto segment = raw_path.substr(pos, sep == std::string_view::npos ? raw_path.npos : sep - pos);
      const bool last = sep == std::string_view::npos;
      trailing_empty = false;
      // ".." removes one earlier segment, or none at the root. A final "." or ".." leaves an empty
      // last segment, so "/a/b/.." gives "/a/". Empty segments are kept, so "/a//b" stays as it
      // is.
      if (is_dot_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
        trailing_empty = last;
      } else if (is_dot(segment)) {
        trailing_empty = last;
      } else {
        std::string encoded;
        percent_encode_path(encoded, segment);
        segments.push_back(std::move(encoded));
      }
      if (last) break;
      pos = sep + 1;
    }
  }
  if (trailing_empty) segments.emplace_back();
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  if (path.empty()) path = "/";
  return scheme + "://" + host + port_text + path;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

namespace mcp {

// Takes the first string among the listed keys, in that order; with none, the result is empty. The
// text is cut to the UTF-16 limit before any parsing, and an http(s) address is shown only in its
// rewritten form.
std::string target(const Json& server) {
  std::string_view text;
  for (const char* key : {"serverUrl", "url", "httpUrl", "sseUrl", "command"}) {
    if (auto s = member_string(server, key)) {
      text = *s;
      break;
    }
  }
  const std::string cut = utf16_prefix(text, kMaxTargetUnits);
  if (starts_with_ci(cut, "http://") || starts_with_ci(cut, "https://")) {
    auto url = display_url(cut);
    return url ? *url : std::string(kRemoteServer);
  }
  return cut;
}

// Splits on '\n' only, so a CR stays inside its line; joining with '\n' later keeps the original
// endings, including a final empty line. The section is the first line whose trimmed text equals
// the header exactly, and it runs to the next line starting with '['.
std::optional<std::string> codex_enabled(std::string_view text, std::string_view name, bool on) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::string header = std::string(kCodexSectionPrefix) + std::string(name) + "]";
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (trim(lines[i]) == header) {
      start = i;
      break;
    }
  if (start == lines.size()) return std::nullopt;
  size_t end = start + 1;
  while (end < lines.size() && !trim(lines[end]).starts_with('[')) ++end;

  const std::string setting = on ? "enabled = true" : "enabled = false";
  // A file written with CRLF endings keeps them on the line we write.
  auto with_ending = [&](const std::string& like) { return like.ends_with('\r') ? setting + "\r" : setting; };
  bool replaced = false;
  // Every `enabled` line in the section is rewritten, so duplicates all agree; keys such as
  // enabled_tools do not match.
  for (size_t i = start + 1; i < end; ++i) {
    const size_t eq = lines[i].find('=');
    if (eq != std::string::npos && trim(std::string_view(lines[i]).substr(0, eq)) == "enabled") {
      lines[i] = with_ending(lines[i]);
      replaced = true;
    }
  }
  if (!replaced) {
    // With no `enabled` line, the setting goes just before the next header, or right after the
    // header when the section runs to the end of the file; its line ending copies the header's.
    const size_t at = end < lines.size() ? end : start + 1;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), with_ending(lines[start]));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace mcp

// ---- the store -----------------------------------------------------------------------------

Result<McpStore> McpStore::create(std::string home, std::string profile,
                                  std::vector<std::string> project_dirs) {
  // Home, profile and every project directory must pass safe_absolute_path, and more than
  // kMaxProjectDirs directories are refused.
  if (!safe_absolute_path(home) || !safe_absolute_path(profile))
    return fail_text(safe_file::kUnsafePath);
  if (project_dirs.size() > kMaxProjectDirs) return fail_text(kTooManyProjects);
  for (const auto& dir : project_dirs)
    if (!safe_absolute_path(dir)) return fail_text(safe_file::kUnsafePath);
  return McpStore(std::move(home), std::move(profile), std::move(project_dirs));
}

std::string McpStore::claude_json() const { return safe_file::join(home_, kClaudeJson); }

// The file is opened with O_NOFOLLOW, so a symlink fails with ELOOP and is reported as not
// regular; O_NONBLOCK keeps a FIFO from blocking the open. A missing file still yields the path,
// since the first disabling creates it. An existing regular file with other permission bits is
// reset to 0600, and the descriptor is closed on every path after a successful open.
Result<std::string> McpStore::private_side_path() const {
  std::string path = safe_file::join(profile_, kSideFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return path;
    if (errno == ELOOP) return fail_text(kSideNotRegular);
    return fail(Error::io_errno(errno));
  }
  struct stat st;
  Result<std::string> result = path;
  if (::fstat(fd, &st) != 0) result = fail(Error::io_errno(errno));
  else if (!S_ISREG(st.st_mode)) result = fail_text(kSideNotRegular);
  else if ((st.st_mode & 0777) != kSideFileMode && ::fchmod(fd, kSideFileMode) != 0)
    result = fail(Error::io_errno(errno));
  ::close(fd);
  return result;
}

namespace {

// At most kMaxProjects keys, in the document's iteration order; without an object under "projects"
// the list is empty.
std::vector<std::string> project_keys(const Json& claude) {
  std::vector<std::string> keys;
  const Json* projects = member(claude, "projects");
  if (!projects || !projects->is_object()) return keys;
  for (auto it = projects->begin(); it != projects->end() && keys.size() < kMaxProjects; ++it)
    keys.push_back(it.key());
  return keys;
}

const Json* project_entry(const Json& claude, const std::string& project) {
  const Json* projects = member(claude, "projects");
  return projects ? member(*projects, project) : nullptr;
}

}  // namespace

std::vector<std::string> McpStore::claude_projects() const {
  return project_keys(load_or_empty(claude_json()));
}

// Only a side-file path error fails the listing; every other missing or broken file adds nothing.
// Record order: Claude global, its held copies, Claude local per project, project .mcp.json files,
// Codex, then Antigravity.
Result<Json> McpStore::list() const {
  Json records = Json::array();
  const Json claude = load_or_empty(claude_json());
  auto side_path = private_side_path();
  if (!side_path) return fail(side_path.error());
  const Json side = load_or_empty(*side_path);

  const Json* global = member(claude, "mcpServers");
  append(records, "claude", "global", std::nullopt, global, false, nullptr);
  append_held(records, "global", std::nullopt, member(side, "global"), global);

  std::vector<std::string> projects = project_keys(claude);
  const Json* side_local = member(side, "local");
  // Projects that only the side file still knows are listed too, so their held servers stay
  // visible; at most kMaxSideProjectsScanned side entries are looked at.
  if (side_local && side_local->is_object()) {
    std::unordered_set<std::string> known(projects.begin(), projects.end());
    size_t scanned = 0;
    for (auto it = side_local->begin(); it != side_local->end() && scanned < kMaxSideProjectsScanned;
         ++it, ++scanned)
      if (known.insert(it.key()).second) projects.push_back(it.key());
  }
  for (size_t i = 0; i < projects.size() && i < kMaxProjects; ++i) {
    const auto& project = projects[i];
    const Json* entry = project_entry(claude, project);
    const Json* live = entry ? member(*entry, "mcpServers") : nullptr;
    append(records, "claude", "local", project, live, false, nullptr);
    append_held(records, "local", project, side_local ? member(*side_local, project) : nullptr, live);
  }

  for (const auto& dir : project_dirs_) {
    auto loaded = load(safe_file::join(dir, kProjectMcpJson));
    if (!loaded) continue;
    // Disabled state for a project file comes from the Claude project entry whose key equals the
    // directory string exactly.
    const Json* entry = project_entry(claude, dir);
    append(records, "claude", "project", dir, member(loaded->doc, "mcpServers"), false,
           entry ? member(*entry, "disabledMcpjsonServers") : nullptr);
  }

  // Codex text is used only when it is valid UTF-8; otherwise no Codex records appear.
  if (auto toml = safe_file::read(safe_file::join(home_, kCodexConfig), kConfigReadLimit);
      toml && is_valid_utf8(*toml))
    append_codex(records, *toml);

  if (auto loaded = load(safe_file::join(home_, kAntigravityGlobal)))
    append(records, "antigravity", "global", std::nullopt, member(loaded->doc, "mcpServers"), false, nullptr);
  for (const auto& dir : project_dirs_) {
    auto loaded = load(safe_file::join(dir, kAntigravityProject));
    if (!loaded) continue;
    append(records, "antigravity", "project", dir, member(loaded->doc, "mcpServers"), false, nullptr);
  }

  if (records.size() > kMaxRecords) return fail_text(kRecordLimit);
  return records;
}

// The path must be one of the configured directories (compared with same_path) or exactly a
// project key in .claude.json. The selector's own text is returned, not the configured spelling.
Result<std::string> McpStore::project(const Json& selector) const {
  auto path = member_string(selector, "projectPath");
  if (!path) return fail_text(kMissingProject);
  if (!safe_absolute_path(*path)) return fail_text(safe_file::kUnsafePath);
  for (const auto& dir : project_dirs_)
    if (safe_file::same_path(dir, *path)) return std::string(*path);
  for (const auto& key : claude_projects())
    if (key == *path) return std::string(*path);
  return fail_text(kProjectNotKnown);
}

// The selector must match a record of a fresh listing on name, engine, scope and projectPath;
// otherwise a selector from a stale listing fails with kServerChanged. Each Claude scope other
// than "project" goes to the move, which rejects scopes it does not know.
Result<void> McpStore::set_enabled(const Json& selector, bool on) const {
  auto name = member_string(selector, "name");
  if (!name || !valid_token(*name)) return fail_text(kInvalidName);
  auto records = list();
  if (!records) return fail(records.error());
  auto same = [&](const Json& r, std::string_view key) {
    const Json* a = member(selector, key);
    const Json* b = member(r, key);
    // A key missing from both sides counts as equal, which lets global records, which have no
    // projectPath, match.
    if (!a || !b) return !a && !b;
    return *a == *b;
  };
  bool found = false;
  for (const auto& r : *records)
    if (same(r, "name") && same(r, "engine") && same(r, "scope") && same(r, "projectPath")) {
      found = true;
      break;
    }
  if (!found) return fail_text(kServerChanged);

  const std::string server(*name);
  // A missing engine becomes "", which falls to kUnknownEngine.
  const std::string engine(member_string(selector, "engine").value_or(""));
  const std::string scope(member_string(selector, "scope").value_or(""));
  if (engine == "claude") {
    if (scope == "project") return toggle_claude_project(server, selector, on);
    return toggle_claude_move(server, scope, selector, on);
  }
  if (engine == "codex") return toggle_codex(server, on);
  if (engine == "antigravity") return toggle_antigravity(server, scope, selector, on);
  return fail_text(kUnknownEngine);
}

namespace {

// Removes every string entry equal to `name`; other entries keep their order.
Json without_name(const Json* names, const std::string& name) {
  // A missing or non-array list gives an empty array, so the name can always be appended
  // afterwards.
  Json out = Json::array();
  if (!names || !names->is_array()) return out;
  for (const auto& n : *names)
    if (!(n.is_string() && n.get_ref<const std::string&>() == name)) out.push_back(n);
  return out;
}

}  // namespace

// The server must exist in the project's .mcp.json. Its name is then removed from both lists of
// the project entry in .claude.json and appended to the list matching `on`. For example, disabled
// ["a","b"] with a enabled becomes disabled ["b"], with "a" at the end of enabled.
Result<void> McpStore::toggle_claude_project(const std::string& name, const Json& selector, bool on) const {
  auto claude = load(claude_json());
  if (!claude) return fail(claude.error());
  auto project_path = project(selector);
  if (!project_path) return fail(project_path.error());
  auto mcp = load(safe_file::join(*project_path, kProjectMcpJson));
  if (!mcp) return fail(mcp.error());
  const Json* servers = member(mcp->doc, "mcpServers");
  if (!servers || !member(*servers, name)) return fail_text(kProjectServerMissing);

  // Creates "projects" and the project entry in the parsed document when missing, just as
  // set_array creates them in the text.
  auto entry = map_path(claude->doc, {"projects", *project_path});
  if (!entry) return fail(entry.error());
  Json& place = **entry;
  Json disabled = without_name(member(place, "disabledMcpjsonServers"), name);
  Json enabled = without_name(member(place, "enabledMcpjsonServers"), name);
  (on ? enabled : disabled).push_back(name);
  place["disabledMcpjsonServers"] = std::move(disabled);
  place["enabledMcpjsonServers"] = std::move(enabled);

  json_edit::Document text(claude->bytes);
  const json_edit::Path place_path{"projects", *project_path};
  // Every other item keeps its exact text; a missing list gives an empty vector.
  auto kept_items = [&](std::string_view key) {
    std::vector<std::string> kept;
    if (auto items = text.items(place_path, key))
      for (auto item : *items)
        if (!names(item, name)) kept.emplace_back(item);
    return kept;
  };
  std::vector<std::string> disabled_items = kept_items("disabledMcpjsonServers");
  std::vector<std::string> enabled_items = kept_items("enabledMcpjsonServers");
  (on ? enabled_items : disabled_items).push_back(to_compact(Json(name)));
  if (!text.set_array(place_path, "disabledMcpjsonServers", disabled_items) ||
      !text.set_array(place_path, "enabledMcpjsonServers", enabled_items))
    return fail_text(kEditFailed);
  // Both lists are always written, even when one was absent before, matching the parsed document
  // where both are assigned.
  return write_edit(claude_json(), text, claude->doc, claude->bytes);
}

namespace {

// One file of a two-file change: what to write and what it held before (nullopt: absent).
struct PlannedWrite {
  // `old` is the file's content before the change; an empty optional means the file did not exist.
  std::string path;
  std::string data;
  std::optional<std::string> old;
};

safe_file::Expectation expectation_of(const std::optional<std::string>& contents) {
  return contents ? safe_file::Expectation::holding(*contents) : safe_file::Expectation::missing();
}

// Puts back what `done` replaced, but only while the file still holds what we wrote.
Result<void> undo(const PlannedWrite& done) {
  // A file that existed is rewritten only while it still holds what was written. A file that did
  // not exist is unlinked only after a re-read confirms it is unchanged; otherwise kChangedOnDisk
  // is returned.
  if (done.old) return safe_file::atomic(done.path, *done.old, safe_file::Expectation::holding(done.data));
  if (auto clean = safe_file::no_symlinks(done.path); !clean) return clean;
  auto now = safe_file::read(done.path, safe_file::kExpectationReadLimit);
  if (!now) return fail(now.error());
  if (*now != done.data) return fail_text(safe_file::kChangedOnDisk);
  if (::unlink(done.path.c_str()) != 0) return fail(Error::io_errno(errno));
  return {};
}

// Writes `first`, then `second`; when the second fails the first is undone, so that a server
// being moved is at worst present in both files, never in neither.
Result<void> commit_move(const PlannedWrite& first, const PlannedWrite& second) {
  // A failed first write returns at once with nothing changed; if undoing the first write fails,
  // both errors are combined in one message.
  if (auto r = safe_file::atomic(first.path, first.data, expectation_of(first.old)); !r) return r;
  auto r = safe_file::atomic(second.path, second.data, expectation_of(second.old));
  if (r) return {};
  if (auto undone = undo(first); !undone)
    return fail_message(std::string(kRollbackFailed) + undone.error().display());
  return r;
}

}  // namespace

// Disabling moves the server's entry from .claude.json into the side file, and enabling moves it
// back. The move happens in both the parsed documents and the texts, and the texts must parse back
// to those documents before anything is written.
Result<void> McpStore::toggle_claude_move(const std::string& name, const std::string& scope,
                                          const Json& selector, bool on) const {
  const std::string claude_path = claude_json();
  auto claude = load(claude_path);
  if (!claude) return fail(claude.error());
  auto side_path = private_side_path();
  if (!side_path) return fail(side_path.error());
  auto side_bytes = optional(*side_path);
  if (!side_bytes) return fail(side_bytes.error());
  // A missing side file starts as an empty object here and as kNewSideFile in text.
  Json side = Json::object();
  if (*side_bytes) {
    auto parsed = parse_config(**side_bytes);
    if (!parsed) return fail(parsed.error());
    side = std::move(*parsed);
  }

  std::vector<std::string> agent_keys, side_keys;
  if (scope == "global") {
    agent_keys = {"mcpServers"};
    side_keys = {"global"};
  } else if (scope == "local") {
    auto project_path = project(selector);
    if (!project_path) return fail(project_path.error());
    agent_keys = {"projects", *project_path, "mcpServers"};
    side_keys = {"local", *project_path};
  } else {
    return fail_text(kInvalidClaudeScope);
  }
  auto agent_place = map_path(claude->doc, agent_keys);
  if (!agent_place) return fail(agent_place.error());
  auto side_place = map_path(side, side_keys);
  if (!side_place) return fail(side_place.error());
  // These references point into two different documents, so moving between them cannot invalidate
  // either one.
  Json& source = on ? **side_place : **agent_place;
  Json& destination = on ? **agent_place : **side_place;
  // The name must be in the source and not in the destination; this refuses a move that would
  // overwrite or duplicate an entry.
  if (!source.contains(name)) return fail_text(kSourceMissing);
  if (destination.contains(name)) return fail_text(kDestinationTaken);
  destination[name] = std::move(source[name]);
  source.erase(name);

  // The server's settings move as the exact text they were written in.
  json_edit::Document agent_text(claude->bytes);
  // The new-file text spans lines, so the first member added to it gets its own indented line.
  json_edit::Document side_text(*side_bytes ? **side_bytes : std::string(kNewSideFile));
  json_edit::Document& from = on ? side_text : agent_text;
  json_edit::Document& to = on ? agent_text : side_text;
  const auto& from_keys = on ? side_keys : agent_keys;
  const auto& to_keys = on ? agent_keys : side_keys;
  // The value moves as its exact text and is re-indented from its old member's line to its new
  // place. remove then deletes every occurrence from the source, matching the erase in the parsed
  // document.
  auto moved = from.member(from_keys, name);
  if (!moved || !to.set(to_keys, name, moved->text, moved->indent) || !from.remove(from_keys, name))
    return fail_text(kEditFailed);
  auto agent_out = checked_text(agent_text, claude->doc);
  if (!agent_out) return fail(agent_out.error());
  auto side_out = checked_text(side_text, side);
  if (!side_out) return fail(side_out.error());

  PlannedWrite agent_write{claude_path, std::move(*agent_out), claude->bytes};
  PlannedWrite side_write{*side_path, std::move(*side_out), *side_bytes};

  // Both files are looked at again just before writing; the agent may have saved meanwhile.
  auto claude_now = optional(claude_path);
  auto side_now = optional(*side_path);
  if (!claude_now || !side_now || *claude_now != agent_write.old || *side_now != side_write.old)
    return fail_text(kConfigChanged);

  // The destination is written first: enabling writes the agent file first, disabling writes the
  // side file first.
  return on ? commit_move(agent_write, side_write) : commit_move(side_write, agent_write);
}

// A missing file is an error here, unlike in the listing; the edit is written only if the file
// still holds the bytes read.
Result<void> McpStore::toggle_codex(const std::string& name, bool on) const {
  const std::string path = safe_file::join(home_, kCodexConfig);
  auto bytes = safe_file::read(path, kConfigReadLimit);
  if (!bytes) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) return fail_text(kCodexEncoding);
  auto updated = mcp::codex_enabled(*bytes, name, on);
  if (!updated) return fail_text(kCodexServerMissing);
  return safe_file::atomic(path, *updated, safe_file::Expectation::holding(*bytes));
}

Result<void> McpStore::toggle_antigravity(const std::string& name, const std::string& scope,
                                          const Json& selector, bool on) const {
  // Project scope resolves the directory through project(), so only known projects are edited.
  std::string path;
  if (scope == "global") {
    path = safe_file::join(home_, kAntigravityGlobal);
  } else if (scope == "project") {
    auto project_path = project(selector);
    if (!project_path) return fail(project_path.error());
    path = safe_file::join(*project_path, kAntigravityProject);
  } else {
    return fail_text(kInvalidAntigravityScope);
  }
  auto loaded = load(path);
  if (!loaded) return fail(loaded.error());
  // The lookups go through the non-const document, so the flag change below edits the parsed
  // document that write_edit compares against.
  auto servers = loaded->doc.find("mcpServers");
  if (servers == loaded->doc.end() || !servers->is_object()) return fail_text(kInvalidAntigravityConfig);
  auto entry = servers->find(name);
  if (entry == servers->end() || !entry->is_object()) return fail_text(kInvalidAntigravityConfig);
  if (on) entry->erase("disabled");
  else (*entry)["disabled"] = true;

  json_edit::Document text(loaded->bytes);
  const json_edit::Path entry_path{"mcpServers", name};
  // Enabling removes every "disabled" member, and succeeds when there is none. Disabling replaces
  // the last occurrence, the one a parser keeps, or appends a new member.
  if (!(on ? text.remove(entry_path, "disabled") : text.set(entry_path, "disabled", "true")))
    return fail_text(kEditFailed);
  return write_edit(path, text, loaded->doc, loaded->bytes);
}

}  // namespace tavik
