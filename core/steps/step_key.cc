// SPDX-License-Identifier: Apache-2.0
// The step key rules and the exact texts of their refusals.
#include "core/steps/step_key.h"

namespace tovrin::steps::step_key {

namespace {

// Builds step keys from a name and either an explicit key or an occurrence number, refusing
// unusable input with a config error. derive chooses between the two forms, and both validate the
// name first. Refusals quote the input through truncate, which counts UTF-8 characters by skipping
// continuation bytes, those whose top bits are 10.
bool starts_char(unsigned char byte) { return (byte & 0xC0) != 0x80; }

std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(truncate(text)).append("'");
  return out;
}

}  // namespace

std::string truncate(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_char(static_cast<unsigned char>(text[i]))) continue;
    // Cuts only where a further character starts, so no character is split and a text of exactly
    // kQuotedChars characters comes back whole, without the ellipsis.
    if (chars == kQuotedChars) {
      std::string out(text.substr(0, i));
      out.append("\xE2\x80\xA6");  // U+2026
      return out;
    }
    ++chars;
  }
  return std::string(text);
}

Status validate_name(std::string_view name) {
  if (name.empty()) return CoreError::config("a step name must not be empty");
  // The limit counts bytes, not characters: an accented letter of two bytes counts twice.
  if (name.size() > kMaxNameBytes) {
    return CoreError::config("step name " + quoted(name) + " is " +
                             std::to_string(name.size()) +
                             " bytes, over the " +
                             std::to_string(kMaxNameBytes) + " byte limit");
  }
  // With both separators barred from names, the first one in a finished key marks where the name
  // ends.
  for (const char separator : {'#', ':'}) {
    if (name.find(separator) != std::string_view::npos) {
      return CoreError::config("step name " + quoted(name) + " contains '" +
                               std::string(1, separator) +
                               "', which separates a name from its key");
    }
  }
  return ok_status();
}

Result<std::string> validate_key(std::string_view name, std::string_view key) {
  TOVRIN_TRY(validate_name(name));
  if (key.empty()) {
    return CoreError::config("step " + quoted(name) +
                             " was given an empty key; omit the key to "
                             "number it by occurrence");
  }
  if (key.size() > kMaxKeyBytes) {
    return CoreError::config("key " + quoted(key) + " of step " + quoted(name) +
                             " is " + std::to_string(key.size()) +
                             " bytes, over the " +
                             std::to_string(kMaxKeyBytes) + " byte limit");
  }
  // The key part may itself hold separators: name a with key b#c gives a:b#c, still distinct from
  // a numbered a#1.
  std::string out;
  out.reserve(name.size() + 1 + key.size());
  out.append(name).append(":").append(key);
  return out;
}

// Does not check the name; derive does so before calling.
std::string numbered(std::string_view name, std::uint32_t occurrence) {
  std::string out(name);
  out.append("#").append(std::to_string(occurrence));
  return out;
}

Result<std::string> derive(std::string_view name,
                           const std::optional<std::string>& key,
                           std::uint32_t occurrence) {
  // A key that is present but empty is refused, not numbered. With a key, occurrence is ignored;
  // without one, fetch at occurrence 2 becomes fetch#2.
  if (key) return validate_key(name, *key);
  TOVRIN_TRY(validate_name(name));
  return numbered(name, occurrence);
}

}  // namespace tovrin::steps::step_key
