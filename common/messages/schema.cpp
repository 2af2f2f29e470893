/*
 * Builds, from protobuf descriptors, the per-type tables that the strict decoder and the encoder
 * consult. `SchemaSet::of` first creates an empty schema for every type reachable from a root,
 * following message-typed fields breadth-first. It then fills each new schema's field list, its
 * dense by-number table, its sorted sparse list and its one-byte key table. Last, it spreads
 * through the whole set which types hold floating-point fields, yielding `holds_floats` and
 * `float_children`. `protocol_schema` builds one set over every top-level and nested type of the
 * three protocol files on first use, and afterwards only looks types up.
 */
#include "common/messages/schema.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <deque>

#include "keeper_snapshot.pb.h"
#include "keeper_workspace.pb.h"
#include "qm_data.pb.h"

namespace keeper_common::messages::detail {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Numbers up to this one are looked up directly; larger ones by binary search.
constexpr std::uint32_t k_dense_numbers = 256;

// Field numbers whose keys take one byte.
constexpr std::uint32_t k_one_byte_numbers = 16;

// Gives the check kind and the wire type a field's key must carry. Every type not listed (int,
// uint, sint, bool, enum) falls to Varint; for example, a double field yields Fixed64 with wire
// type 1.
std::pair<FieldKind, std::uint8_t> kind_of(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
            return {FieldKind::Fixed32, k_thirty_two_bit};
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
            return {FieldKind::Fixed64, k_sixty_four_bit};
        case FieldDescriptor::TYPE_STRING:
            return {FieldKind::Text, k_length_delimited};
        case FieldDescriptor::TYPE_BYTES:
            return {FieldKind::Blob, k_length_delimited};
        case FieldDescriptor::TYPE_MESSAGE:
            return {FieldKind::Message, k_length_delimited};
        case FieldDescriptor::TYPE_GROUP:
            return {FieldKind::Group, k_start_group};
        default:
            return {FieldKind::Varint, k_varint};
    }
}

bool is_floating(const FieldDescriptor& field) {
    return field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ||
           field.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE;
}

// Depth-first, so a type comes before its nested types; enum types are not collected.
void collect_types(const Descriptor* type, std::vector<const Descriptor*>& out) {
    out.push_back(type);
    for (int i = 0; i < type->nested_type_count(); ++i) {
        collect_types(type->nested_type(i), out);
    }
}

}  // namespace

// Wire types 6 and 7 fall to "Invalid".
std::string_view wire_type_name(std::uint8_t wire_type) {
    switch (wire_type) {
        case k_varint:
            return "Varint";
        case k_sixty_four_bit:
            return "SixtyFourBit";
        case k_length_delimited:
            return "LengthDelimited";
        case k_start_group:
            return "StartGroup";
        case k_end_group:
            return "EndGroup";
        case k_thirty_two_bit:
            return "ThirtyTwoBit";
        default:
            return "Invalid";
    }
}

// `sparse` is sorted by number, so `lower_bound` lands on the first entry not below `number`, and
// only an equal number counts as found.
const FieldSchema* MessageSchema::sparse_field(std::uint32_t number) const {
    auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                               [](const auto& entry, std::uint32_t n) { return entry.first < n; });
    return it != sparse.end() && it->first == number ? it->second : nullptr;
}

const MessageSchema* SchemaSet::find(const Descriptor* descriptor) const {
    auto it = schemas_.find(descriptor);
    return it != schemas_.end() ? it->second.get() : nullptr;
}

// A root already in the set returns at once; otherwise the passes below add its reachable types,
// then refresh the float data of the whole set.
const MessageSchema& SchemaSet::of(const Descriptor* root) {
    if (auto it = schemas_.find(root); it != schemas_.end()) {
        return *it->second;
    }

    // Create every schema reachable from `root` first, so that nested fields
    // (recursive types included) can point at their schema.
    std::deque<const Descriptor*> pending{root};
    // Only schemas new in this call, so the fill pass leaves earlier schemas untouched.
    std::vector<MessageSchema*> created;
    while (!pending.empty()) {
        const Descriptor* type = pending.front();
        pending.pop_front();
        // A type reached twice, or one queued again by a recursive reference, is created only
        // once.
        if (schemas_.contains(type)) {
            continue;
        }
        auto schema = std::make_unique<MessageSchema>();
        schema->descriptor = type;
        schema->name = type->name();
        created.push_back(schema.get());
        // Inserted before any schema is filled, so the lookup of a nested type below always finds
        // it, even when the type refers to itself.
        schemas_.emplace(type, std::move(schema));
        for (int i = 0; i < type->field_count(); ++i) {
            if (const Descriptor* nested = type->field(i)->message_type()) {
                pending.push_back(nested);
            }
        }
    }

    for (MessageSchema* schema : created) {
        const Descriptor& type = *schema->descriptor;
        schema->fields.reserve(static_cast<std::size_t>(type.field_count()));
        // Starts at 1 so the table always has slot 0. For declared numbers 1, 3 and 300 it ends at
        // 4: numbers 1 and 3 go in `by_number`, and 300 goes in `sparse`.
        std::uint32_t dense_size = 1;
        for (int i = 0; i < type.field_count(); ++i) {
            const FieldDescriptor& field = *type.field(i);
            auto [kind, wire_type] = kind_of(field);
            // A oneof member is reported under its oneof's name; proto3 `optional`
            // wraps a field in a synthetic oneof that keeps the field's own name.
            const auto* oneof = field.real_containing_oneof();
            FieldSchema entry{kind, wire_type, oneof != nullptr ? oneof->name() : field.name(),
                              nullptr};
            if (kind == FieldKind::Message || kind == FieldKind::Group) {
                entry.message = schemas_.at(field.message_type()).get();
            }
            // The key-table entries built below point into `fields`, which is not grown after this
            // loop.
            schema->fields.push_back(entry);
            auto number = static_cast<std::uint32_t>(field.number());
            if (number < k_dense_numbers) {
                dense_size = std::max(dense_size, number + 1);
            }
            // Only singular fields without presence, the ones left out of the encoding at 0.0.
            if (is_floating(field) && !field.is_repeated() && !field.has_presence()) {
                schema->floats.push_back(&field);
            }
        }
        schema->by_number.assign(dense_size, nullptr);
        for (int i = 0; i < type.field_count(); ++i) {
            auto number = static_cast<std::uint32_t>(type.field(i)->number());
            const FieldSchema* entry = &schema->fields[static_cast<std::size_t>(i)];
            if (number < dense_size) {
                schema->by_number[number] = entry;
            } else {
                schema->sparse.emplace_back(number, entry);
            }
            // A group's key stays out of the table: the decoder needs its number.
            if (number < k_one_byte_numbers && i < KeyEntry::k_check &&
                entry->kind != FieldKind::Group) {
                // Numbers below 16 keep `number << 3 | wire_type` under 0x80, so the byte is a
                // whole one-byte key. For example, field 2 with wire type 2 lands in slot 0x12.
                // Requiring `i` below `k_check` keeps the stored index from colliding with the
                // sentinel.
                schema->by_key[number << 3 | entry->wire_type] =
                    KeyEntry{entry->kind, static_cast<std::uint8_t>(i)};
            }
        }
        // Sorts the pairs by number, as `sparse_field` needs.
        std::sort(schema->sparse.begin(), schema->sparse.end());
    }

    // Which messages hold floating-point fields somewhere below: a fixpoint over
    // the whole set, since types may refer to each other in cycles.
    for (bool changed = true; changed;) {
        // Each pass marks any schema that has such floats or a field whose type is already marked.
        // Marks are never cleared, so the loop ends. A chain A→B→C with a float in C can take
        // three passes, depending on map order.
        changed = false;
        for (auto& [type, schema] : schemas_) {
            if (schema->holds_floats) {
                continue;
            }
            bool holds = !schema->floats.empty();
            for (const FieldSchema& field : schema->fields) {
                holds = holds || (field.message != nullptr && field.message->holds_floats);
            }
            if (holds) {
                schema->holds_floats = true;
                changed = true;
            }
        }
    }
    for (auto& [type, schema] : schemas_) {
        // Cleared first because this runs over the whole set on every build, and entries would
        // otherwise double. `fields[i]` matches `field(i)` since fields were pushed in declaration
        // order.
        schema->float_children.clear();
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldSchema& field = schema->fields[static_cast<std::size_t>(i)];
            if (field.message != nullptr && field.message->holds_floats) {
                schema->float_children.emplace_back(type->field(i), field.message);
            }
        }
    }

    return *schemas_.at(root);
}

const MessageSchema* protocol_schema(const Descriptor* descriptor) {
    // Built once under the language's rule for static locals; afterwards only the const `find` is
    // called on it.
    static const SchemaSet* const protocols = [] {
        auto* set = new SchemaSet();
        std::vector<const Descriptor*> types;
        for (const auto* file :
             {qm::data::Uuid::descriptor()->file(), keeper::snapshot::Request::descriptor()->file(),
              keeper::workspace::ClientMessage::descriptor()->file()}) {
            for (int i = 0; i < file->message_type_count(); ++i) {
                collect_types(file->message_type(i), types);
            }
        }
        // Types already added as reachable from an earlier root return at once.
        for (const Descriptor* type : types) {
            (void)set->of(type);
        }
        return set;
    }();
    // Any type outside the three files gives nullptr.
    return protocols->find(descriptor);
}

}  // namespace keeper_common::messages::detail
