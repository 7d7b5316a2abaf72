// SPDX-License-Identifier: Apache-2.0
// PyQueue distributed lock methods: acquire, extend and release a named
// lock for an owner, and read the current holder. Locks are global to the
// store: no namespace applies.
#include <string>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Gives Python four calls on named locks, each a thin layer over one storage call made with the
// GIL released. Acquire and extend are two instances of one template, while release and the holder
// lookup have their own bodies. No lock state is kept here: storage decides who holds a lock, and
// its answer comes back as True or False, or as a dict or None for the lookup. A storage failure
// raises instead, so False is an ordinary answer.
constexpr Param kTtlParams[] = {{"lock_name", true}, {"owner_id", true}, {"ttl_ms"}};
constexpr Param kReleaseParams[] = {{"lock_name", true}, {"owner_id", true}};
constexpr Param kInfoParams[] = {{"lock_name", true}};

// acquire_lock and extend_lock share their arguments and their check.
template <bool extend>
PyObject* lock_with_ttl(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a(extend ? "PyQueue.extend_lock" : "PyQueue.acquire_lock", kTtlParams);
  std::string lock_name;
  std::string owner_id;
  // Thirty seconds, used when the caller gives no ttl_ms; the two signatures in the method table
  // repeat it.
  std::int64_t ttl_ms = 30000;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &lock_name) ||
      !a.get(1, &owner_id) || !a.get(2, &ttl_ms)) {
    return nullptr;
  }
  // Zero is refused along with negative values, so the shortest lock that can be asked for is 1
  // ms.
  if (ttl_ms <= 0) return raise_value("ttl_ms must be positive");
  const QueueValue& q = queue_of(self);
  auto held = without_gil([&] {
    // The choice is made at compile time. In the extend instance the second return is still
    // compiled though never reached, so both storage calls must have the same return type for the
    // lambda's type to be deduced.
    if constexpr (extend) return q.storage->extend_lock(lock_name, owner_id, ttl_ms);
    return q.storage->acquire_lock(lock_name, owner_id, ttl_ms);
  });
  if (!held.ok()) return raise_runtime(held.error());
  return py_bool(*held);
}

// The owner goes to storage with the name, so the call asks to release this owner's lock and not
// whichever lock has that name.
PyObject* release_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  Args a("PyQueue.release_lock", kReleaseParams);
  std::string lock_name;
  std::string owner_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &lock_name) ||
      !a.get(1, &owner_id)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto released =
      without_gil([&] { return q.storage->release_lock(lock_name, owner_id); });
  if (!released.ok()) return raise_runtime(released.error());
  return py_bool(*released);
}

PyObject* get_lock_info(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.get_lock_info", kInfoParams);
  std::string lock_name;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &lock_name)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto info = without_gil([&] { return q.storage->get_lock_info(lock_name); });
  if (!info.ok()) return raise_runtime(info.error());
  // Two layers are opened in order: first the result, which may hold a storage error, then the
  // optional inside it. A lock that is not found is None, not an exception.
  if (!info->has_value()) Py_RETURN_NONE;
  // Refers into `info`, which lives until the function returns, so nothing is copied before the
  // dict is built.
  const storage::LockInfo& lock = **info;
  return ordered_dict({
      {"lock_name", py_str(lock.lock_name)},
      {"owner_id", py_str(lock.owner_id)},
      {"acquired_at", py_int(lock.acquired_at)},
      {"expires_at", py_int(lock.expires_at)},
  });
}

// The template is named once per flag value, which gives each Python name its own function
// pointer.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD("acquire_lock", lock_with_ttl<false>,
                     "acquire_lock($self, lock_name, owner_id, ttl_ms=30000)"
                     "\n--\n\nAcquire a distributed lock. Returns True if "
                     "acquired."),
    TOVRIN_PY_METHOD("extend_lock", lock_with_ttl<true>,
                     "extend_lock($self, lock_name, owner_id, ttl_ms=30000)"
                     "\n--\n\nExtend a lock's TTL. Returns True if extended."),
    TOVRIN_PY_METHOD("release_lock", release_lock,
                     "release_lock($self, lock_name, owner_id)\n--\n\n"
                     "Release a distributed lock. Returns True if released."),
    TOVRIN_PY_METHOD("get_lock_info", get_lock_info,
                     "get_lock_info($self, lock_name)\n--\n\n"
                     "Get info about a lock. Returns dict or None."),
};

}  // namespace

std::span<const PyMethodDef> queue_lock_methods() { return kMethods; }

}  // namespace tovrin::py
