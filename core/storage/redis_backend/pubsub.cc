// SPDX-License-Identifier: Apache-2.0
// Stream ids and entries, and the subscription document's reads and
// compare-and-write.
#include "core/storage/redis_backend/pubsub.h"

#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// Turns Redis replies into the values that topic and subscription work uses, and writes a
// subscription back only if nobody changed it. Stream replies pass through entries_of for the list
// and entry_fields for each entry, then come out as messages or as ids with an expiry. A wrong
// list or entry shape ends the parse with an error, while an unreadable number inside a field
// falls back to a default. For subscriptions, read_sub keeps the exact text it received, and
// rewrite_sub gives that text to the script to compare with what is stored.
std::uint64_t lenient_u64(std::string_view piece) {
  return parse_integer<std::uint64_t>(piece).value_or(0);
}

// Refuses the empty piece, so "5-" and "-5" fail the strict parse, and also the leading '+' that
// parse_integer would accept.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// KEYS: 1 document. ARGV: 1 text read, 2 new text. Reply: 1 or 0 (stale).
const Script& sub_cas_script() {
  // Redis runs a script without interleaving other commands, so nothing can change the key between
  // the GET and the SET. For a missing key GET gives false in Lua, which equals no string: a
  // deleted document counts as stale and is not created again.
  static const Script s(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
return 1
)lua");
  return s;
}

// The field/value pairs of one entry.
Result<std::vector<std::pair<std::string, std::string>>> entry_fields(
    const Reply& entry, std::string& id) {
  // Checked before elements[0] and elements[1] are touched below.
  if (entry.type != Reply::Type::kArray || entry.elements.size() != 2) {
    return CoreError::redis(
        "unexpected reply: a stream entry is not [id, fields]");
  }
  TOVRIN_ASSIGN_OR_RETURN(id, entry.elements[0].as_text());
  std::vector<std::pair<std::string, std::string>> out;
  const Reply& fields = entry.elements[1];
  if (fields.is_nil()) return out;  // an entry deleted under a reader
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, fields.as_texts());
  // Names and values alternate in one flat list. Testing i + 1 keeps an unpaired last name out:
  // with five texts the pairs are 0-1 and 2-3, and text 4 is ignored. An empty list gives no
  // pairs.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    out.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  }
  return out;
}

// The pointer borrows from `reply`, which must outlive its use. A nil reply gives a shared empty
// list instead, so callers loop over it without a special case.
Result<const std::vector<Reply>*> entries_of(const Reply& reply) {
  if (reply.is_nil()) {
    static const std::vector<Reply> kNone;
    return &kNone;
  }
  if (reply.type != Reply::Type::kArray) {
    return CoreError::redis("unexpected reply: stream entries are not a list");
  }
  return &reply.elements;
}

}  // namespace

StreamId parse_stream_id(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return {lenient_u64(text), 0};
  // Splits at the first dash only. "5-6-7" leaves "6-7" as the second piece, which is no number,
  // so the id reads as 5-0.
  return {lenient_u64(text.substr(0, dash)),
          lenient_u64(text.substr(dash + 1))};
}

std::optional<StreamId> parse_stream_id_strict(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view ms = text.substr(0, dash);
  const std::string_view seq = text.substr(dash + 1);
  if (!all_digits(ms) || !all_digits(seq)) return std::nullopt;
  const auto a = parse_integer<std::uint64_t>(ms);
  const auto b = parse_integer<std::uint64_t>(seq);
  // Digits alone do not prove that the number fits: 18446744073709551616 passes all_digits but is
  // one more than 64 bits can hold.
  if (!a || !b) return std::nullopt;
  return StreamId{*a, *b};
}

Result<std::vector<TopicMessage>> parse_stream_entries(
    const Reply& reply, const std::string& topic) {
  TOVRIN_ASSIGN_OR_RETURN(const std::vector<Reply>* entries, entries_of(reply));
  std::vector<TopicMessage> out;
  out.reserve(entries->size());
  for (const Reply& entry : *entries) {
    TopicMessage m;
    m.topic = topic;
    // Fills m.id as well as the fields. One malformed entry fails the whole call, and the messages
    // already parsed are dropped with it.
    TOVRIN_ASSIGN_OR_RETURN(auto fields, entry_fields(entry, m.id));
    for (auto& [name, value] : fields) {
      // Names not listed here are ignored, and when a name occurs twice the later value wins.
      if (name == "payload") {
        m.payload.assign(value.begin(), value.end());
      } else if (name == "created_at") {
        m.created_at = parse_integer<std::int64_t>(value).value_or(0);
      } else if (name == "metadata") {
        m.metadata = std::move(value);
      } else if (name == "notes") {
        m.notes = std::move(value);
      } else if (name == "expires_at") {
        // Left without a value when unreadable, unlike created_at, so a malformed expiry is not
        // taken for a time of 0.
        m.expires_at = parse_integer<std::int64_t>(value);
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Takes the same path as parse_stream_entries and fails on the same shapes, but keeps no payload
// or other field.
Result<std::vector<StreamHead>> parse_stream_heads(const Reply& reply) {
  TOVRIN_ASSIGN_OR_RETURN(const std::vector<Reply>* entries, entries_of(reply));
  std::vector<StreamHead> out;
  out.reserve(entries->size());
  for (const Reply& entry : *entries) {
    StreamHead head;
    TOVRIN_ASSIGN_OR_RETURN(auto fields, entry_fields(entry, head.id));
    for (const auto& [name, value] : fields) {
      if (name == "expires_at")
        head.expires_at = parse_integer<std::int64_t>(value);
    }
    out.push_back(std::move(head));
  }
  return out;
}

Result<std::optional<StoredSub>> read_sub(RedisConnection& conn,
                                          const KeySpace& keys,
                                          const std::string& topic,
                                          const std::string& name) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn.command({"GET", keys.sub(topic, name)}));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          r.as_optional_text());
  // An absent document is a success holding no value, so callers can tell it from a failed read.
  if (!text) return std::optional<StoredSub>();
  TOVRIN_ASSIGN_OR_RETURN(SubEntry entry, json::decode<SubEntry>(*text));
  // The text is kept beside the decoded entry because encoding the entry again might not give the
  // same bytes, and rewrite_sub compares bytes.
  return std::optional<StoredSub>(
      StoredSub{std::move(entry), std::move(*text)});
}

// The key comes from the entry that was read, not from `updated`, so a different topic or name in
// `updated` does not move the document. After false nothing was written, and a new attempt needs a
// fresh read_sub, since the old text would keep failing the comparison.
Result<bool> rewrite_sub(RedisConnection& conn, const KeySpace& keys,
                         const StoredSub& read, const SubEntry& updated) {
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      run_script(conn, sub_cas_script(),
                 {keys.sub(read.entry.topic, read.entry.subscription_name)},
                 {read.text, json::encode(updated)}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return n == 1;
}

}  // namespace tovrin::storage::redis_backend
