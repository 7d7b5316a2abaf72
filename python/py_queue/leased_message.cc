// SPDX-License-Identifier: Apache-2.0
// LeasedMessage: a struct sequence whose sixth field, the lease token, is
// outside the sequence (as os.stat_result keeps its later fields).
#include "python/py_queue/leased_message.h"

#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"

namespace tovrin::py {

namespace {

// Turns a leased storage message into a Python struct sequence. The field table and the tuple
// length feed one descriptor, the type is made from it on first request, and leased_message
// fetches that type before filling a new object. Values are placed by index alone, so the field
// table and the items array must keep the same order.
PyStructSequence_Field kFields[] = {
    {"id", "the message id"},
    {"payload", "the published payload (bytes)"},
    {"metadata", "the publisher's metadata text, or None"},
    {"notes", "the publisher's notes text, or None"},
    {"created_at", "when the message was appended, in Unix milliseconds"},
    {"lease_token",
     "the lease's identity: name it in ack_message or nack_message so that "
     "the\nanswer settles this lease and not one taken after it ran out"},
    {nullptr, nullptr},
};

// Indexes 0 to 4 form the tuple and index 5 is an attribute only, so a new tuple item must go
// before lease_token and raise this number.
constexpr int kInSequence = 5;

PyStructSequence_Desc kDesc = {
    "tovrin._tovrin.LeasedMessage",
    "A leased topic message: the tuple `(id, payload, metadata, notes, "
    "created_at)`\nwith the lease's `lease_token` as an attribute.",
    kFields,
    kInSequence,
};

}  // namespace

PyTypeObject* leased_message_type() {
  static PyTypeObject* type = nullptr;
  // A failed build leaves the pointer null, so the next call tries again.
  if (type == nullptr) type = PyStructSequence_NewType(&kDesc);
  return type;
}

PyObject* leased_message(const storage::TopicMessage& m) {
  PyTypeObject* type = leased_message_type();
  if (type == nullptr) return nullptr;
  Ref out = Ref::steal(PyStructSequence_New(type));
  if (!out) return nullptr;
  PyObject* items[] = {py_str(m.id),          py_bytes(m.payload),
                       py_opt_str(m.metadata), py_opt_str(m.notes),
                       py_int(m.created_at),   py_opt_str(m.lease_token)};
  bool ok = true;
  // The loop runs on after a failure because it owns the remaining items: if item 2 is null, items
  // 0 and 1 already belong to `out`, and 3 to 5 are released here.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(items)); ++i) {
    if (items[i] == nullptr) ok = false;
    if (ok) {
      PyStructSequence_SetItem(out.get(), i, items[i]);  // steals
    } else {
      Py_XDECREF(items[i]);
    }
  }
  return ok ? out.release() : nullptr;
}

}  // namespace tovrin::py
