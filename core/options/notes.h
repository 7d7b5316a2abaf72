// SPDX-License-Identifier: Apache-2.0
// Job notes that name a topic origin. A publish's fan-out writes, into each
// job's notes, the publish's own notes object plus the string members
// "topic" and "subscription"; the backends read that pair back to fill the
// `topic` and `subscription_name` columns and indexes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace tovrin {

// Refuses publish notes that are present but not one JSON object (invalid
// JSON, another JSON type, trailing text, nesting deeper than 127 levels)
// with a config error; absent notes pass. Silently dropping a caller's
// notes would lose data, so the publish is refused before anything is
// stored.
Status check_publish_notes(const std::optional<std::string>& notes);

// The notes of the job a publish makes for one subscription: the publish's
// notes object (or an empty one when absent) with "topic" and
// "subscription" set, written compactly with the members of every object in
// ascending byte order of their names. Fails as check_publish_notes does.
Result<std::string> publish_job_notes(const std::optional<std::string>& notes,
                                      std::string_view topic,
                                      std::string_view subscription);

// (topic, subscription) when the notes are one JSON object whose members
// "topic" and "subscription" are both strings (a repeated member counts by
// its last value); none otherwise. Cannot fail.
std::optional<std::pair<std::string, std::string>> notes_topic_origin(
    const std::optional<std::string>& notes);

}  // namespace tovrin
