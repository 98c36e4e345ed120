#pragma once

#include "serial/codec.h"

// Codecs the command records share beyond the engine's own.
namespace orlo::serial {

// A floating-point number, written in its shortest round-trip form ("50.0",
// "33.33333333333333").
struct F64Codec {
  static bool read(const Value& v, double& out, DecodeCtx& ctx) {
    const Value r = resolve_scalar(v);
    if (r.kind == Kind::Float) {
      out = r.float_value;
    } else if (r.kind == Kind::Int) {
      out = static_cast<double>(r.int_value);
    } else if (r.kind == Kind::UInt) {
      out = static_cast<double>(r.uint_value);
    } else {
      return ctx.type_error(v, "f64");
    }
    return true;
  }
  static void write(double d, Value& out, EncodeCtx&) { out = Value::of_float(d); }
};

}  // namespace orlo::serial
