// SPDX-License-Identifier: Apache-2.0
// The key rule and the namespace part of keys.
#include "core/storage/redis_backend/keys.h"

#include <array>

namespace tovrin::storage::redis_backend {

// The prefix and the first part are joined with nothing between them, so a prefix that needs a
// separator must end in one: "app:" with {"job", "7"} gives "app:job:7".
std::string KeySpace::key(std::initializer_list<std::string_view> parts) const {
  // parts.size() allows a byte per part for the separators, one more than a non-empty list uses.
  std::size_t size = prefix_.size() + parts.size();
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  out.append(prefix_);
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back(':');
    out.append(part);
    first = false;
  }
  return out;
}

std::string KeySpace::status_set(JobStatus s) const {
  // The numeric code is part of the key, so renumbering a status would leave its stored set under
  // the old key.
  return key({"jobs", "status", std::to_string(status_code(s))});
}

std::string KeySpace::archived_status_set(JobStatus s) const {
  return key({"archived", "status", std::to_string(status_code(s))});
}

std::string KeySpace::unique(const std::optional<std::string>& ns,
                             std::string_view unique_key) const {
  // The string from ns_part is a temporary that lives until this full expression ends, by which
  // time key() has copied it.
  return key({"jobs", "unique", ns_part(ns), unique_key});
}

std::string KeySpace::debounce(const std::optional<std::string>& ns,
                               std::string_view debounce_key) const {
  return key({"jobs", "debounce", ns_part(ns), debounce_key});
}

std::string ns_part(const std::optional<std::string>& ns) {
  if (!ns) return "-";
  // The length fixes where the namespace ends: "a:b" with key "c" gives "3:a:b:c", but "a" with
  // "b:c" gives "1:a:b:c". An empty namespace gives "0:", distinct from none.
  return std::to_string(ns->size()) + ":" + *ns;
}

std::string glob_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

Status check_name_part(std::string_view what, std::string_view name) {
  static constexpr std::array<std::string_view, 6> kReserved = {
      "all", "pending", "running", "dead", "by_topic", "by_owner"};
  std::string why;
  if (name.empty()) {
    why = "must not be empty";
  } else if (name.find(':') != std::string_view::npos ||
             name.find('|') != std::string_view::npos) {
    why = "must not contain ':' or '|' on Redis";
  } else {
    for (std::string_view word : kReserved) {
      // Only an exact, case-sensitive match is refused, so "All" and "all2" pass.
      if (name == word) why = "is a reserved word on Redis";
    }
  }
  if (why.empty()) return ok_status();
  return CoreError::config(std::string(what) + " '" + std::string(name) + "' " +
                           why);
}

}  // namespace tovrin::storage::redis_backend
