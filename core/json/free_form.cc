// SPDX-License-Identifier: Apache-2.0
// The nesting scan and the bounded nlohmann entry points.
#include "core/json/free_form.h"

namespace tovrin::json {

// Keeps nlohmann-json's recursion bounded by scanning brackets before parsing. Parsing and the
// check on incoming text share this one scan and its default limit, so text that passes the check
// is not later dropped for its depth. Failures come back as values: a discarded JSON value, an
// empty object or a config error.
bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // An escape covers exactly one character: in "a\\" the second backslash is used up, so the
      // quote after it closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 2, "[[" passes and the third opener in "[[[" fails at once.
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closer is a syntax error nlohmann stops at; it must not
        // hide the openers that follow it.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json parse_free_form(std::string_view text) {
  if (!nesting_within(text)) {
    // The same discarded value a syntax error yields below, so callers need one test for both.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text.begin(), text.end(), nullptr,
                               /*allow_exceptions=*/false);
}

nlohmann::json object_or_empty(const std::optional<std::string>& text) {
  if (text) {
    nlohmann::json parsed = parse_free_form(*text);
    // A discarded value is not an object either, so this covers failed parses too.
    if (parsed.is_object()) return parsed;
  }
  return nlohmann::json::object();
}

std::string dump_free_form(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status check_free_form_nesting(std::string_view what,
                               const std::optional<std::string>& text) {
  if (!text || nesting_within(*text)) return ok_status();
  std::string message(what);
  message += " nests arrays or objects more than ";
  message += std::to_string(kMaxNesting);
  message += " levels deep";
  return CoreError::config(message);
}

}  // namespace tovrin::json
