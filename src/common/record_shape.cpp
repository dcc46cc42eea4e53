#include "common/record_shape.h"

#include <set>

#include "common/json.h"
#include "common/quoted_text.h"

namespace quorvelin {
namespace {

// Follows the reader through the text, one frame per open array or object, and notes the keys
// of the objects that are records.
class RecordKeyCheck final : public nlohmann::json_sax<Json> {
public:
    explicit RecordKeyCheck(const RecordShape& root) : root_(root) {}

    std::optional<std::string> repeated;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        Frame& f = frames_.back();
        if (f.record) {
            if (!f.keys.insert(name).second) {
                repeated = "duplicate field `" + quoted_text(name) + "`";
                return false;
            }
        }
        f.last_key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        const RecordShape* shape = nullptr;  // what this array or object is, when it is placed
        bool record = false;                 // an object whose keys must be unique
        std::set<std::string> keys;
        std::string last_key;
        std::size_t index = 0;  // items of an array so far
    };

    // The shape of the value now starting, from its place in its parent.
    const RecordShape* place() {
        if (frames_.empty()) return &root_;
        Frame& parent = frames_.back();
        const std::size_t index = parent.index++;
        const RecordShape* shape = parent.shape;
        if (shape == nullptr) return nullptr;
        if (shape->list) return shape->item;
        for (const auto& nested : shape->nested) {
            if (parent.record ? parent.last_key == nested.key : index == nested.position) return nested.shape;
        }
        return nullptr;
    }
    bool value() {
        place();
        return true;
    }
    bool open(bool object) {
        Frame f;
        f.shape = place();
        // A list's shape applies to an array only, a record's to an object or to its array form.
        if (f.shape != nullptr && f.shape->list && object) f.shape = nullptr;
        f.record = object && f.shape != nullptr;
        frames_.push_back(std::move(f));
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    const RecordShape& root_;
    std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::string> repeated_record_key(std::string_view text, const RecordShape& shape) {
    RecordKeyCheck check(shape);
    Json::sax_parse(text.begin(), text.end(), &check);
    return check.repeated;
}

RecordShape::Nested nested_field(const std::vector<FieldRule>& fields, std::string_view key, const RecordShape& shape) {
    std::size_t position = 0;
    while (position < fields.size() && fields[position].name != key) ++position;
    return {key, position, &shape};
}

}  // namespace quorvelin
