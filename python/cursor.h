// SPDX-License-Identifier: Apache-2.0
// Keyset cursors ("<timestamp>:<id>") and the job status filter of the
// listing methods. A cursor names the last entry of a page; storage resumes
// strictly after it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/job.h"

namespace tovrin::py {

struct Cursor {
  std::int64_t timestamp = 0;  // never negative
  std::string id;              // never empty
};

// "{timestamp}:{id}" of the page's last entry when the page holds at least
// `limit` entries and at least one; nullopt otherwise.
std::optional<std::string> format_cursor(std::size_t page_len,
                                         std::int64_t limit,
                                         std::int64_t last_timestamp,
                                         std::string_view last_id);

// nullopt on any malformed text; the error then reads
// invalid_cursor_message(text).
std::optional<Cursor> parse_cursor(std::string_view text);
std::string invalid_cursor_message(std::string_view text);

// None -> nullopt. False with ValueError set on an invalid cursor.
bool parse_after_cursor(const std::optional<std::string>& after,
                        std::optional<Cursor>* out);

// None -> no filter. False with ValueError "Invalid status: ..." set.
bool parse_status_filter(const std::optional<std::string>& status,
                         std::optional<JobStatus>* out);

// A new str, or None for nullopt.
PyObject* optional_text(const std::optional<std::string>& text);

}  // namespace tovrin::py
