// SPDX-License-Identifier: Apache-2.0
// `LeasedMessage`, what `lease_topic_messages` returns for each message: a
// named tuple of the five items every topic message has, (id, payload,
// metadata, notes, created_at), that also carries, by name only, the
// `lease_token` its ack or nack may name. Indexing, unpacking, length and
// comparison see the five items alone, as for the plain tuples of
// `read_topic_messages`. GIL held for every call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/storage/side_records.h"

namespace tovrin::py {

// The type (built on first use, kept for the process); NULL with the error
// set when it cannot be built.
PyTypeObject* leased_message_type();

// A new LeasedMessage of `m`, or NULL with the error set.
PyObject* leased_message(const storage::TopicMessage& m);

}  // namespace tovrin::py
