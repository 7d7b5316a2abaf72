// SPDX-License-Identifier: Apache-2.0
// The field tables of the six scheduler messages (declared order = encoding
// order = array-form order), their encode and decode over the shared
// message codec, and the job message built from a job record.
#include "core/protocol/scheduler_message.h"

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
using M = SchedulerMessage;

// A name's position here is the index of its alternative in Variant, and the whole codec leans on
// that match. Encoding goes from to_json() through std::visit to the Desc table of the held type;
// decoding finds the tag among these names, then uses the resulting index to pick the builder for
// that type. Reordering this array, Variant or the index given in a Desc without the others would
// label or decode messages as the wrong type.
const std::string_view SchedulerMessage::kWireNames[6] = {
    "hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown"};

namespace {

constexpr std::string_view kEnumName = "SchedulerMessage";
// Fields with a default (none, empty, false) may be missing from an object
// and left off the end of an array.
constexpr unsigned kDefaulted = kDefault | kMayEnd;
// For optionals that leave no key behind when absent. A job's namespace and metadata carry kMayEnd
// alone, which is why they are written as null instead.
constexpr unsigned kOmitted = kOmitAbsent | kMayEnd;

// Supplies the enum name and message type shared by all the tables, so each Desc states only its
// index, variant name and fields.
template <class T>
VariantDesc<T> make(std::size_t index, std::string_view variant,
                    std::vector<internal::MessageField<T>> fields) {
  return internal::describe_variant<M>(kEnumName, index, variant,
                                       std::move(fields));
}

// Declared without a body on purpose of lookup: an alternative added to Variant without its own
// specialisation fails to compile in build() and to_json().
template <class T>
struct Desc;

template <>
struct Desc<M::HelloAck> {
  // The table is a function-local static, built once on the first call, with initialisation that
  // is thread-safe in C++. The returned reference stays valid for later calls, and the other
  // specialisations work the same way.
  static const VariantDesc<M::HelloAck>& get() {
    using T = M::HelloAck;
    static const auto d = make<T>(
        0, "HelloAck",
        {field<&T::scheduler_id>("scheduler_id"),
         field<&T::protocol_version>("protocol_version"),
         field<&T::capabilities>("capabilities", kDefaulted)});
    return d;
  }
};

template <>
struct Desc<M::Job> {
  static const VariantDesc<M::Job>& get() {
    using T = M::Job;
    // The fields that may be left off form the tail, so an array can stop after timeout_ms, its
    // seventh element. A required field belongs ahead of namespace, but placing it there shifts
    // the array positions of those behind it.
    static const auto d = make<T>(
        1, "Job",
        {field<&T::id>("id"), field<&T::task_name>("task_name"),
         field<&T::payload_len>("payload_len"),
         field<&T::retry_count>("retry_count"),
         field<&T::max_retries>("max_retries"), field<&T::queue>("queue"),
         field<&T::timeout_ms>("timeout_ms"),
         field<&T::namespace_>("namespace", kMayEnd),
         field<&T::disabled_middleware>("disabled_middleware", kDefaulted),
         field<&T::metadata>("metadata", kMayEnd),
         field<&T::lease>("lease", kOmitted)});
    return d;
  }
};

template <>
struct Desc<M::JobSteps> {
  static const VariantDesc<M::JobSteps>& get() {
    using T = M::JobSteps;
    static const auto d =
        make<T>(2, "JobSteps",
                {field<&T::job_id>("job_id"),
                 field<&T::payload_len>("payload_len")});
    return d;
  }
};

template <>
struct Desc<M::StepAck> {
  static const VariantDesc<M::StepAck>& get() {
    using T = M::StepAck;
    // Only job_id, seq and ok are required, so the shortest array form has three elements.
    static const auto d = make<T>(
        3, "StepAck",
        {field<&T::job_id>("job_id"), field<&T::seq>("seq"),
         field<&T::ok>("ok"), field<&T::already>("already", kDefaulted),
         field<&T::wake_at>("wake_at", kOmitted),
         field<&T::error>("error", kOmitted),
         field<&T::failure>("failure", kOmitted)});
    return d;
  }
};

template <>
struct Desc<M::Cancel> {
  static const VariantDesc<M::Cancel>& get() {
    using T = M::Cancel;
    static const auto d =
        make<T>(4, "Cancel", {field<&T::job_id>("job_id")});
    return d;
  }
};

template <>
struct Desc<M::Shutdown> {
  static const VariantDesc<M::Shutdown>& get() {
    // With no fields, the type tag is all this message carries.
    static const auto d = make<M::Shutdown>(5, "Shutdown", {});
    return d;
  }
};

// Decodes the held message as alternative I. A failure in build_variant returns before any
// SchedulerMessage is made, so a partly filled value never gets out.
template <std::size_t I>
Result<SchedulerMessage> build(const internal::HeldMessage& held) {
  using T = std::variant_alternative_t<I, M::Variant>;
  T value{};
  TOVRIN_TRY(internal::build_variant(held, Desc<T>::get(), value));
  return SchedulerMessage(std::move(value));
}

template <std::size_t... I>
constexpr auto builders(std::index_sequence<I...>) {
  return std::array<Result<SchedulerMessage> (*)(
                        const internal::HeldMessage&),
                    sizeof...(I)>{&build<I>...};
}

}  // namespace

SchedulerMessage SchedulerMessage::job_from_record(
    const tovrin::Job& job, std::vector<std::string> disabled_middleware,
    std::optional<std::string> lease) {
  Job m;
  m.id = job.id;
  m.task_name = job.task_name;
  // Only the length goes into the message. The caller still has to send job.payload itself as the
  // frame's body: a 20-byte payload gives payload_len 20 and must be followed by those 20 bytes.
  m.payload_len = job.payload.size();
  m.retry_count = job.retry_count;
  m.max_retries = job.max_retries;
  m.queue = job.queue;
  m.timeout_ms = job.timeout_ms;
  m.namespace_ = job.namespace_;
  // The record is const and its fields are copied; this list and the lease were passed by value
  // and can be moved.
  m.disabled_middleware = std::move(disabled_middleware);
  m.metadata = job.metadata;
  m.lease = std::move(lease);
  return SchedulerMessage(std::move(m));
}

bool SchedulerMessage::is_known_type(std::string_view wire_name) {
  for (std::string_view name : kWireNames) {
    if (name == wire_name) return true;
  }
  return false;
}

std::string SchedulerMessage::to_json() const {
  return std::visit(
      [](const auto& v) {
        // decltype(v) is a const reference, so decay_t strips it down to the plain type that Desc
        // is specialised for.
        return internal::encode_variant(
            Desc<std::decay_t<decltype(v)>>::get(), v);
      },
      value_);
}

std::uint64_t SchedulerMessage::body_len() const {
  if (const auto* job = get_if<Job>()) return job->payload_len;
  if (const auto* steps = get_if<JobSteps>()) return steps->payload_len;
  return 0;
}

Result<SchedulerMessage> parse_scheduler_message(std::string_view header) {
  // The size comes from Variant, so the table grows with it and is built at compile time.
  static constexpr auto kBuilders = builders(
      std::make_index_sequence<std::variant_size_v<M::Variant>>());
  json::Reader r(header);
  internal::HeldMessage held;
  // Must succeed before held.variant is used as an index below.
  TOVRIN_TRY(internal::read_tagged(
      r, "internally tagged enum SchedulerMessage", M::kWireNames,
      std::size(M::kWireNames), held));
  Result<SchedulerMessage> message = kBuilders[held.variant](held);
  // Field errors are returned ahead of the check for trailing text, so a header with both faults
  // reports the field.
  if (!message.ok()) return message;
  TOVRIN_TRY(r.finish());
  return message;
}

}  // namespace tovrin::protocol
