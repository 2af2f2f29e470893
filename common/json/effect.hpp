#pragma once

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "qm_data.pb.h"

// The stored JSON form of an `Effect` and of the messages nested in it, as
// kept inside a stored transformation. It is a file format: member names,
// member order and value forms never change, so that stores written by
// earlier runs stay readable.
namespace keeper_common::json {

/// Appends the JSON object of `effect` at the writer's position: every field
/// under its own name, in declaration order; an absent `uuid`, colour or
/// unset variable `type` as null; the variable's value as {"Tag": {...}} with
/// the tags Int, Float, Color, Direction and Double; directions as numbers.
/// Cannot fail: the writer writes into memory.
void serialize_effect_json(const qm::data::Effect& effect, Writer& writer);

/// Reads one `Effect` value (object or array form) and nothing after it, so
/// that the caller can go on with a comma or a closing bracket. Fails with the
/// reader's error texts, e.g. "missing field `category`", "unknown variant
/// `int`, expected one of `Int`, `Float`, `Color`, `Direction`, `Double`".
[[nodiscard]] Result<qm::data::Effect> deserialize_effect_json(Reader& reader);

}  // namespace keeper_common::json
