// SPDX-License-Identifier: Apache-2.0
// The field tables of the eleven executor messages (declared order = encoding
// order = array-form order) and their encode and decode over the shared
// message codec.
#include "core/protocol/executor_message.h"

#include <array>
#include <utility>

#include "core/json/json.h"
#include "core/protocol/message_codec.h"

namespace tovrin::protocol {

using internal::field;
using internal::kDefault;
using internal::kMayEnd;
using internal::kOmitAbsent;
using internal::VariantDesc;
using M = ExecutorMessage;

// The position of a name is its variant index. It must agree with the order of the alternatives in
// Variant and with the index each table below passes to make(): "success" is at 4, so from_json
// runs build<4>, and the Success table passes 4. Adding or moving a message means changing all
// three together.
const std::string_view ExecutorMessage::kWireNames[11] = {
    "hello",   "heartbeat",   "progress", "task_log", "success",  "failure",
    "cancelled", "step_commit", "slept",    "started",  "returned"};

namespace {

constexpr std::string_view kEnumName = "ExecutorMessage";
// Every message about one job may end with the lease the job came with.
constexpr unsigned kLease = kOmitAbsent | kMayEnd;

// Supplies the enum type and name shared by all the tables, so each one states only its index,
// variant name and fields.
template <class T>
VariantDesc<T> make(std::size_t index, std::string_view variant,
                    std::vector<internal::MessageField<T>> fields) {
  return internal::describe_variant<M>(kEnumName, index, variant,
                                       std::move(fields));
}

// Left undefined on purpose of lookup: a Variant alternative without a specialisation fails to
// compile once build or to_json needs its table.
template <class T>
struct Desc;

template <>
struct Desc<M::Hello> {
  static const VariantDesc<M::Hello>& get() {
    using T = M::Hello;
    // The table is a function-local static, built on first use with initialisation that is
    // thread-safe by the language, then shared by encoding and decoding. The same holds for the
    // tables below. Only the last two fields carry kMayEnd, as no required field may follow one
    // that does.
    static const auto d = make<T>(
        0, "Hello",
        {field<&T::executor_id>("executor_id"), field<&T::sdk>("sdk"),
         field<&T::version>("version"), field<&T::tasks>("tasks"),
         field<&T::slots>("slots"),
         field<&T::protocol_version>("protocol_version"),
         field<&T::capabilities>("capabilities", kDefault | kMayEnd),
         field<&T::token>("token", kOmitAbsent | kMayEnd)});
    return d;
  }
};

template <>
struct Desc<M::Heartbeat> {
  static const VariantDesc<M::Heartbeat>& get() {
    using T = M::Heartbeat;
    // Like Hello, this message is not about one job, so it has no job_id and no lease.
    static const auto d =
        make<T>(1, "Heartbeat", {field<&T::free_slots>("free_slots")});
    return d;
  }
};

template <>
struct Desc<M::Progress> {
  static const VariantDesc<M::Progress>& get() {
    using T = M::Progress;
    static const auto d = make<T>(
        2, "Progress",
        {field<&T::job_id>("job_id"), field<&T::progress>("progress"),
         field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::TaskLog> {
  static const VariantDesc<M::TaskLog>& get() {
    using T = M::TaskLog;
    // extra_len carries no omit or may-end flag, unlike lease. Its value is what body_len()
    // reports for this message.
    static const auto d = make<T>(
        3, "TaskLog",
        {field<&T::job_id>("job_id"), field<&T::task_name>("task_name"),
         field<&T::level>("level"), field<&T::message>("message"),
         field<&T::extra_len, internal::OptionalByteCountCodec>("extra_len"),
         field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::Success> {
  static const VariantDesc<M::Success>& get() {
    using T = M::Success;
    // result_len sits in the middle of the order, before task_name, and that position is part of
    // the array form. body_len() reads it as well.
    static const auto d = make<T>(
        4, "Success",
        {field<&T::job_id>("job_id"),
         field<&T::result_len, internal::OptionalByteCountCodec>("result_len"),
         field<&T::task_name>("task_name"),
         field<&T::wall_time_ns>("wall_time_ns"),
         field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::Failure> {
  static const VariantDesc<M::Failure>& get() {
    using T = M::Failure;
    // No field here is a byte count, so body_len() gives 0 for a failure; the error travels in the
    // header itself.
    static const auto d = make<T>(
        5, "Failure",
        {field<&T::job_id>("job_id"), field<&T::error>("error"),
         field<&T::retry_count>("retry_count"),
         field<&T::max_retries>("max_retries"),
         field<&T::task_name>("task_name"),
         field<&T::wall_time_ns>("wall_time_ns"),
         field<&T::should_retry>("should_retry"),
         field<&T::timed_out>("timed_out"), field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::Cancelled> {
  static const VariantDesc<M::Cancelled>& get() {
    using T = M::Cancelled;
    static const auto d = make<T>(
        6, "Cancelled",
        {field<&T::job_id>("job_id"), field<&T::task_name>("task_name"),
         field<&T::wall_time_ns>("wall_time_ns"),
         field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::StepCommit> {
  static const VariantDesc<M::StepCommit>& get() {
    using T = M::StepCommit;
    // payload_len uses the non-optional byte count codec, so body_len() returns it directly with
    // no fallback for an absent value.
    static const auto d = make<T>(
        7, "StepCommit",
        {field<&T::job_id>("job_id"), field<&T::seq>("seq"),
         field<&T::step_key>("step_key"), field<&T::kind>("kind"),
         // Not kMayEnd: the required payload_len follows it.
         field<&T::wake_at>("wake_at", kOmitAbsent),
         field<&T::payload_len, internal::ByteCountCodec>("payload_len"),
         field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::Slept> {
  static const VariantDesc<M::Slept>& get() {
    using T = M::Slept;
    // wake_at has no flags here, whereas in StepCommit it may be omitted.
    static const auto d = make<T>(
        8, "Slept",
        {field<&T::job_id>("job_id"), field<&T::task_name>("task_name"),
         field<&T::wake_at>("wake_at"),
         field<&T::wall_time_ns>("wall_time_ns"),
         field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::Started> {
  static const VariantDesc<M::Started>& get() {
    using T = M::Started;
    static const auto d =
        make<T>(9, "Started", {field<&T::job_id>("job_id"),
                               field<&T::lease>("lease", kLease)});
    return d;
  }
};

template <>
struct Desc<M::Returned> {
  static const VariantDesc<M::Returned>& get() {
    using T = M::Returned;
    // The fields match those of Started, so only the tag, and the index chosen from it, tells the
    // two messages apart.
    static const auto d =
        make<T>(10, "Returned", {field<&T::job_id>("job_id"),
                                 field<&T::lease>("lease", kLease)});
    return d;
  }
};

// Decodes the held fields as alternative I. The value is value-initialised, so no plain number or
// flag in it starts out indeterminate, and an error from the codec is returned before any message
// is made.
template <std::size_t I>
Result<ExecutorMessage> build(const internal::HeldMessage& held) {
  using T = std::variant_alternative_t<I, M::Variant>;
  T value{};
  TOVRIN_TRY(internal::build_variant(held, Desc<T>::get(), value));
  return ExecutorMessage(std::move(value));
}

// Makes one function pointer per alternative, in Variant order. Each build<I> returns the common
// ExecutorMessage type, which is what lets them share an array indexed at run time.
template <std::size_t... I>
constexpr auto builders(std::index_sequence<I...>) {
  return std::array<Result<ExecutorMessage> (*)(const internal::HeldMessage&),
                    sizeof...(I)>{&build<I>...};
}

}  // namespace

// The visitor receives a const reference, so decay_t strips it down to the plain message type that
// Desc is specialised on.
std::string ExecutorMessage::to_json() const {
  return std::visit(
      [](const auto& v) {
        return internal::encode_variant(
            Desc<std::decay_t<decltype(v)>>::get(), v);
      },
      value_);
}

// An absent length and a length of 0 both give 0; a caller that must tell them apart has to look
// at the field. A new message with a byte count needs its own line here, since anything not listed
// falls through to 0.
std::uint64_t ExecutorMessage::body_len() const {
  if (const auto* log = get_if<TaskLog>()) return log->extra_len.value_or(0);
  if (const auto* ok = get_if<Success>()) return ok->result_len.value_or(0);
  if (const auto* step = get_if<StepCommit>()) return step->payload_len;
  return 0;
}

// Decoding takes two stages because the message type is known only from the tag: read_tagged
// collects the members into `held` and sets its variant index, then the builder for that index
// turns them into the typed message.
Result<ExecutorMessage> ExecutorMessage::from_json(std::string_view header) {
  static constexpr auto kBuilders =
      builders(std::make_index_sequence<std::variant_size_v<Variant>>());
  json::Reader r(header);
  internal::HeldMessage held;
  TOVRIN_TRY(internal::read_tagged(r, "internally tagged enum ExecutorMessage",
                                   kWireNames, std::size(kWireNames), held));
  // The index is used without a bounds check, which relies on kWireNames and Variant having the
  // same number of entries.
  Result<ExecutorMessage> message = kBuilders[held.variant](held);
  if (!message.ok()) return message;
  // Runs last, so when a header has both a bad field and trailing text, the field's error is the
  // one returned.
  TOVRIN_TRY(r.finish());
  return message;
}

}  // namespace tovrin::protocol
