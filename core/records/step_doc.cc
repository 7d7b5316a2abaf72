// SPDX-License-Identifier: Apache-2.0
// JSON form of StepDoc. `result` has a codec of its own: null, or a string
// decoded as strict base64, whose fault text becomes the decode error at
// the reader's position.

#include "core/records/step_doc.h"

#include <utility>

#include "core/util/base64.h"

namespace tovrin::json {

namespace {

Status read_result(Reader& r, StepDoc& doc) {
  auto null = r.read_null_if_present();
  if (!null.ok()) return std::move(null).error();
  if (null.value()) {
    doc.result.reset();
    return ok_status();
  }
  std::string text;
  TOVRIN_TRY(r.read_string(text, "a string"));
  Bytes bytes;
  std::string fault;
  if (!base64_decode(text, bytes, fault)) return r.error(fault);
  doc.result = std::move(bytes);
  return ok_status();
}

void write_result(Writer& w, const StepDoc& doc) {
  if (doc.result) {
    w.string(base64_encode(*doc.result));
  } else {
    w.null();
  }
}

}  // namespace

const RecordDesc<StepDoc>& RecordTraits<StepDoc>::desc() {
  using E = StepDoc;
  static const RecordDesc<E> kDesc{
      "struct StepDoc",
      "struct StepDoc with 4 elements",
      {
          field<&E::step_key>("step_key"),
          field<&E::kind>("kind"),
          Field<E>{"result", Presence::kRequired, &read_result, &write_result},
          field<&E::wake_at>("wake_at"),
      }};
  return kDesc;
}

}  // namespace tovrin::json
