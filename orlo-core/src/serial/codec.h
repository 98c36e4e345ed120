#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "serial/value.h"
#include "util/result.h"

// Records are described once (Describe<T>: name and fields in declaration
// order, each with its presence); the generic codecs below map them to and
// from the neutral Value tree, producing the system's decoding texts.
namespace orlo::serial {

enum class Format : std::uint8_t { Json, Toml, Yaml };

// State of one decode. On failure `message` holds the first problem, `pos`
// where it stands and `key_path` the keys leading to it (outermost first).
struct DecodeCtx {
  Format format = Format::Json;
  std::string message;
  Position pos;
  std::vector<std::string> key_path;

  bool fail(const Value& at, std::string msg) { return fail_at(at.pos, std::move(msg)); }
  bool fail_at(Position at, std::string msg) {
    message = std::move(msg);
    pos = at;
    return false;
  }
  bool type_error(const Value& at, std::string_view expected);
  // Called while unwinding from a failed member.
  void enter(std::string key) { key_path.insert(key_path.begin(), std::move(key)); }
  // "a.b[2].c", or empty.
  std::string key_path_text() const;
};

struct EncodeCtx {
  std::string error;
  bool failed() const { return !error.empty(); }
};

// YAML: a plain scalar resolved by the core schema (null, bool, int, float,
// else string); a quoted one is a string. Other kinds are returned as they are.
Value resolve_scalar(const Value& v);
// YAML: a key or value written with nothing after it.
inline bool is_empty_scalar(const Value& v) { return v.kind == Kind::Scalar && v.plain && v.text.empty(); }
// JSON null, or a YAML plain "~", "null", "Null", "NULL" or empty scalar.
bool is_null(const Value& v);

// ---- Codecs: read(const Value&, M&, DecodeCtx&) -> bool; write(const M&, Value&, EncodeCtx&).

template <class T, class = void>
struct Codec;  // specialised below for each value type

template <std::size_t N>
struct Lit {
  char s[N];
  constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {s, N - 1}; }
};

struct StringCodec {
  static constexpr std::string_view expected = "a string";
  static bool read(const Value& v, std::string& out, DecodeCtx& ctx) {
    if (v.kind == Kind::String || v.kind == Kind::Scalar) {
      out = v.text;
      return true;
    }
    return ctx.type_error(v, expected);
  }
  static void write(const std::string& s, Value& out, EncodeCtx&) { out = Value::of_string(s); }
};

// A text taken as a file-system path without any check ("expected path string").
struct PathStringCodec {
  static bool read(const Value& v, std::string& out, DecodeCtx& ctx) {
    if (v.kind == Kind::String || v.kind == Kind::Scalar) {
      out = v.text;
      return true;
    }
    return ctx.type_error(v, "path string");
  }
  static void write(const std::string& s, Value& out, EncodeCtx&) { out = Value::of_string(s); }
};

// A path written as text: fails on bytes that are not UTF-8.
struct Utf8PathCodec {
  static bool read(const Value& v, std::string& out, DecodeCtx& ctx) { return PathStringCodec::read(v, out, ctx); }
  static void write(const std::string& s, Value& out, EncodeCtx& ctx);
};

struct BoolCodec {
  static bool read(const Value& v, bool& out, DecodeCtx& ctx) {
    const Value r = resolve_scalar(v);
    if (r.kind == Kind::Bool) {
      out = r.boolean;
      return true;
    }
    return ctx.type_error(v, "a boolean");
  }
  static void write(bool b, Value& out, EncodeCtx&) { out = Value::of_bool(b); }
};

template <class T, Lit Name>
struct IntCodec {
  static bool read(const Value& v, T& out, DecodeCtx& ctx) {
    const Value r = resolve_scalar(v);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (r.kind == Kind::Int) {
      const bool below = std::is_unsigned_v<T> ? r.int_value < 0
                                               : r.int_value < static_cast<std::int64_t>(std::numeric_limits<T>::min());
      if (below || (r.int_value > 0 && static_cast<std::uint64_t>(r.int_value) > max)) {
        return ctx.fail(v, fmt::format("invalid value: integer `{}`, expected {}", r.int_value, Name.view()));
      }
      out = static_cast<T>(r.int_value);
      return true;
    }
    if (r.kind == Kind::UInt) {
      if (r.uint_value > max) {
        return ctx.fail(v, fmt::format("invalid value: integer `{}`, expected {}", r.uint_value, Name.view()));
      }
      out = static_cast<T>(r.uint_value);
      return true;
    }
    return ctx.type_error(v, Name.view());
  }
  static void write(T n, Value& out, EncodeCtx&) {
    if constexpr (std::is_unsigned_v<T>) {
      out = Value::of_uint(n);
    } else {
      out = Value::of_int(n);
    }
  }
};

using U8Codec = IntCodec<std::uint8_t, "u8">;
using U32Codec = IntCodec<std::uint32_t, "u32">;
using U64Codec = IntCodec<std::uint64_t, "u64">;
using UsizeCodec = IntCodec<std::size_t, "usize">;  // machine-word fields
using I64Codec = IntCodec<std::int64_t, "i64">;

template <class C>
struct OptionalOf {
  template <class T>
  static bool read(const Value& v, std::optional<T>& out, DecodeCtx& ctx) {
    if (is_null(v)) {
      out.reset();
      return true;
    }
    return C::read(v, out.emplace(), ctx);
  }
  template <class T>
  static void write(const std::optional<T>& o, Value& out, EncodeCtx& ctx) {
    if (!o) {
      out = Value::null();
    } else {
      C::write(*o, out, ctx);
    }
  }
};

template <class C>
struct VecOf {
  template <class T>
  static bool read(const Value& v, std::vector<T>& out, DecodeCtx& ctx) {
    out.clear();
    if (is_empty_scalar(v)) return true;
    if (v.kind != Kind::Array) return ctx.type_error(v, "a sequence");
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (!C::read(v.items[i], out.emplace_back(), ctx)) {
        ctx.enter(fmt::format("[{}]", i));
        return false;
      }
    }
    return true;
  }
  template <class T>
  static void write(const std::vector<T>& list, Value& out, EncodeCtx& ctx) {
    out = Value::array();
    out.items.reserve(list.size());
    for (const auto& e : list) C::write(e, out.items.emplace_back(), ctx);
  }
};

// A map from text keys; a key given twice keeps the later value.
template <class C>
struct MapOf {
  template <class T>
  static bool read(const Value& v, std::map<std::string, T>& out, DecodeCtx& ctx) {
    out.clear();
    if (is_empty_scalar(v)) return true;
    if (v.kind != Kind::Object) return ctx.type_error(v, "a map");
    for (const auto& m : v.members) {
      if (m.key_kind != KeyKind::Text) {
        return ctx.fail_at(
            m.pos, fmt::format("invalid type: {}, expected a string", m.key_kind == KeyKind::Map ? "map" : "sequence"));
      }
      T value{};
      if (!C::read(m.value, value, ctx)) {
        ctx.enter(m.key);
        return false;
      }
      out.insert_or_assign(m.key, std::move(value));
    }
    return true;
  }
  template <class T>
  static void write(const std::map<std::string, T>& map, Value& out, EncodeCtx& ctx) {
    out = Value::object();
    for (const auto& [k, e] : map) {
      Value item;
      C::write(e, item, ctx);
      out.add(k, std::move(item));
    }
  }
};

// ---- Enumerations: EnumNames<E>::names lists the written names in declaration order.

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

template <NamedEnum E>
constexpr std::string_view name_of(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

// "one of `A`, `B`, `C`"
std::string one_of(const std::string_view* names, std::size_t count);

template <NamedEnum E>
struct EnumCodec {
  static bool from_name(std::string_view text, E& out) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }
  static bool unknown(const Value& at, std::string_view text, DecodeCtx& ctx) {
    const auto& names = EnumNames<E>::names;
    return ctx.fail(at, fmt::format("unknown variant `{}`, expected {}", text, one_of(names.data(), names.size())));
  }
  static bool read(const Value& v, E& out, DecodeCtx& ctx) {
    if (v.kind == Kind::String || v.kind == Kind::Scalar) {
      return from_name(v.text, out) || unknown(v, v.text, ctx);
    }
    if (v.kind == Kind::Object) {
      // A one-key map whose value is null names the same value as the bare string.
      if (v.members.size() != 1) return ctx.fail(v, "invalid value: map, expected map with a single key");
      const Member& m = v.members.front();
      if (!from_name(m.key, out)) return unknown(v, m.key, ctx);
      if (!is_null(m.value)) return ctx.type_error(m.value, "unit");
      return true;
    }
    return ctx.type_error(v, "string or map");
  }
  static void write(E e, Value& out, EncodeCtx&) { out = Value::of_string(std::string(name_of(e))); }
};

// ---- Records.

enum class Presence : std::uint8_t {
  Required,         // missing: "missing field `x`"; required in the array form
  Optional,         // std::optional; missing or null is absent; required in the array form
  OptionalDefault,  // std::optional; may be missing in both forms
  Defaulted,        // missing: the value of a default-constructed record, in both forms
  Omitted,          // std::optional; may be missing in both forms, and is not written when absent
};

template <class Owner, class M, class C>
struct Field {
  std::string_view name;
  M Owner::*member;
  Presence presence;
  using codec = C;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// field("key", &R::member[, presence]) with the member type's codec, or
// field<SomeCodec>("key", ...) with another. Optional members default to Presence::Optional.
template <class C = void, class Owner, class M>
constexpr auto field(std::string_view name, M Owner::*member,
                     Presence presence = IsOptional<M>::value ? Presence::Optional : Presence::Required) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<Owner, M, Chosen>{name, member, presence};
}

// Specialise with: static constexpr std::string_view name = "Record";
//                  static constexpr auto fields = std::tuple{field(...), ...};
template <class T>
struct Describe;

template <class T>
concept Described = requires {
  Describe<T>::name;
  Describe<T>::fields;
};

template <class T, class F>
constexpr void for_each_field(F&& f) {
  std::apply(
      [&](const auto&... fd) {
        std::size_t i = 0;
        (f(i++, fd), ...);
      },
      Describe<T>::fields);
}

template <Described T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cv_t<decltype(Describe<T>::fields)>>;
}

template <Described T>
struct RecordCodec {
  static bool read(const Value& v, T& out, DecodeCtx& ctx) {
    constexpr std::size_t n_fields = field_count<T>();
    out = T{};
    if (v.kind == Kind::Object || is_empty_scalar(v)) return read_object(v, out, ctx);
    if (v.kind == Kind::Array && ctx.format != Format::Yaml) return read_array(v, out, ctx, n_fields);
    return ctx.type_error(v, fmt::format("struct {}", Describe<T>::name));
  }

  static void write(const T& rec, Value& out, EncodeCtx& ctx) {
    out = Value::object();
    out.members.reserve(field_count<T>());
    for_each_field<T>([&](std::size_t, const auto& fd) {
      using C = typename std::remove_cvref_t<decltype(fd)>::codec;
      using M = std::remove_cvref_t<decltype(rec.*(fd.member))>;
      if constexpr (IsOptional<M>::value) {
        if (fd.presence == Presence::Omitted && !(rec.*(fd.member))) return;
      }
      Value item;
      C::write(rec.*(fd.member), item, ctx);
      out.add(std::string(fd.name), std::move(item));
    });
  }

 private:
  static bool read_object(const Value& v, T& out, DecodeCtx& ctx) {
    std::array<bool, field_count<T>()> seen{};
    for (const Member& m : v.members) {
      if (m.key_kind != KeyKind::Text) {
        return ctx.fail_at(m.pos,
                           fmt::format("invalid type: {}, expected field identifier",
                                       m.key_kind == KeyKind::Map ? "map" : "sequence"));
      }
      bool ok = true;
      for_each_field<T>([&](std::size_t i, const auto& fd) {
        if (!ok || fd.name != m.key) return;
        using C = typename std::remove_cvref_t<decltype(fd)>::codec;
        if (seen[i]) {
          ok = ctx.fail_at(m.pos, fmt::format("duplicate field `{}`", fd.name));
          return;
        }
        seen[i] = true;
        if (!C::read(m.value, out.*(fd.member), ctx)) {
          ctx.enter(std::string(fd.name));
          ok = false;
        }
      });
      if (!ok) return false;
    }
    bool ok = true;
    for_each_field<T>([&](std::size_t i, const auto& fd) {
      if (ok && !seen[i] && fd.presence == Presence::Required) {
        ok = ctx.fail(v, fmt::format("missing field `{}`", fd.name));
      }
    });
    return ok;
  }

  static bool read_array(const Value& v, T& out, DecodeCtx& ctx, std::size_t n_fields) {
    const std::size_t n = v.items.size();
    bool ok = true;
    for_each_field<T>([&](std::size_t i, const auto& fd) {
      if (!ok) return;
      using C = typename std::remove_cvref_t<decltype(fd)>::codec;
      if (i < n) {
        if (!C::read(v.items[i], out.*(fd.member), ctx)) {
          ctx.enter(std::string(fd.name));
          ok = false;
        }
      } else if (fd.presence == Presence::Required || fd.presence == Presence::Optional) {
        ok = ctx.fail(v,
                      fmt::format("invalid length {}, expected struct {} with {} element{}",
                                  n,
                                  Describe<T>::name,
                                  n_fields,
                                  n_fields == 1 ? "" : "s"));
      }
    });
    if (!ok) return false;
    // TOML ignores values beyond the record's fields; JSON refuses them.
    if (n > n_fields && ctx.format == Format::Json) {
      return ctx.fail(v, fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    return true;
  }
};

// A point in time as {"secs_since_epoch", "nanos_since_epoch"}; fails before the epoch.
struct SystemTimeCodec {
  static void write(std::chrono::system_clock::time_point t, Value& out, EncodeCtx& ctx);
};

// ---- Default codecs by type.

template <>
struct Codec<std::string> : StringCodec {};
template <>
struct Codec<bool> : BoolCodec {};
template <>
struct Codec<std::uint8_t> : U8Codec {};
template <>
struct Codec<std::uint32_t> : U32Codec {};
template <>
struct Codec<std::uint64_t> : U64Codec {};
template <>
struct Codec<std::int64_t> : I64Codec {};
template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};
template <class T>
struct Codec<std::vector<T>> : VecOf<Codec<T>> {};
template <class T>
struct Codec<std::map<std::string, T>> : MapOf<Codec<T>> {};
template <class E>
struct Codec<E, std::enable_if_t<NamedEnum<E>>> : EnumCodec<E> {};
template <class T>
struct Codec<T, std::enable_if_t<Described<T>>> : RecordCodec<T> {};

// ---- Entry points.

template <class T, class C = Codec<T>>
Result<Value> encode(const T& v) {
  EncodeCtx ctx;
  Value out;
  C::write(v, out, ctx);
  if (ctx.failed()) return Error::message(ctx.error);
  return out;
}

// A decode failure as an invalid-data error: the message, then the key path
// and the position when known ("... for key `a.b` at line 3 column 7").
Error decode_error(const DecodeCtx& ctx);

// Decodes `v` into `out`; on failure `ctx` says why and where.
template <class T, class C = Codec<T>>
bool decode(const Value& v, T& out, DecodeCtx& ctx) {
  return C::read(v, out, ctx);
}

// Decodes a whole parsed document into a record, the failure as decode_error.
template <class T, class C = Codec<T>>
Result<T> decode_document(const Value& tree, Format format) {
  DecodeCtx ctx;
  ctx.format = format;
  T out{};
  if (!decode<T, C>(tree, out, ctx)) return decode_error(ctx);
  return out;
}

}  // namespace orlo::serial
