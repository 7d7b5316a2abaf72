// SPDX-License-Identifier: Apache-2.0
// Thread naming over pthread_setname_np / pthread_getname_np.
#include "core/sync/thread_name.h"

#include <pthread.h>

namespace tovrin::sync {

std::string os_thread_name(std::string_view name) {
  const std::size_t nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() <= kMaxThreadName) return std::string(name);
  std::size_t cut = kMaxThreadName;
  // Back off over continuation bytes (10xxxxxx) so the cut lands before the
  // lead byte of the character it would split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string os_name = os_thread_name(name);
  // Cannot fail with ERANGE after os_thread_name; nothing else to report.
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  char buf[kMaxThreadName + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return std::string(buf);
}

}  // namespace tovrin::sync
