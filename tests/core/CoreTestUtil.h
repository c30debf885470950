// Shared pieces of the core tests: an expected-tree description and a recorder for
// the message boxes the readers show.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "System.h"
#include "TVArrUnit.h"
#include "TVErrors.h"

// What an array should hold: its Count, some scalar entries (key, value) and some
// child arrays (key, tree). Listing every entry, Count included, pins the array down.
struct Tree {
    int count = 0;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::pair<std::string, Tree>> children;
};

inline void ExpectTree(const TVArrPtr& array, const Tree& want, const std::string& path = "/") {
    ASSERT_TRUE(array) << "no array at " << path;
    EXPECT_EQ(array->Count(), want.count) << "Count at " << path;
    for (const auto& [key, value] : want.values) {
        EXPECT_EQ(array->Get(key), value) << "Get(\"" << key << "\") at " << path;
    }
    for (const auto& [key, tree] : want.children) {
        // A numeric key would be taken as a position: find the child by name instead,
        // from the newest entry back.
        TVArrPtr child;
        if (IsNumber(key)) {
            for (int p = array->Count() - 1; p >= 0 && !child; --p) {
                const TVArrPtr at = array->GetArr(p);
                if (at && at->Name() == key) child = at;
            }
        } else {
            child = array->GetArr(key);
        }
        ASSERT_TRUE(child) << "no child \"" << key << "\" at " << path;
        EXPECT_EQ(child->Name(), key) << "Name of \"" << key << "\" at " << path;
        ExpectTree(child, tree, path + key + "/");
    }
}

// A file of tests/core/data as bytes; empty (and a failure) when it cannot be read.
inline std::string ReadTestData(const std::string& name) {
    const std::string path = std::string(KESTRUNE_SOURCE_DIR) + "/tests/core/data/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size of a result as the window meets it: each child reached by position, and
// its name looked up as a key, walking every distinct array once. Several lines of
// one key all lead to the newest child of that key, so walking a child again for
// each of them would multiply the lines of nested levels.
struct Shape {
    int arrays = 0;  // distinct arrays reached, the top one included
    int lines = 0;   // their Counts added up
    int deepest = 0;  // levels below the top one
    bool operator==(const Shape&) const = default;
};

inline void AddShape(const TVArrPtr& array, int depth, std::unordered_set<const TVArr*>& seen, Shape& shape) {
    if (!array || !seen.insert(array.get()).second) return;
    ++shape.arrays;
    shape.lines += array->Count();
    if (depth > shape.deepest) shape.deepest = depth;
    for (int i = 0; i < array->Count(); ++i) {
        TVArrPtr child;
        try {
            child = array->GetArr(i);
        } catch (const EConvertError&) {  // a line whose value is a number beyond 32 bits
            continue;
        }
        if (!child) continue;
        (void)array->Get(child->Name());
        AddShape(child, depth + 1, seen, shape);
    }
}

inline Shape ShapeOf(const TVArrPtr& array) {
    Shape shape;
    std::unordered_set<const TVArr*> seen;
    AddShape(array, 0, seen, shape);
    return shape;
}

inline std::ostream& operator<<(std::ostream& out, const Shape& s) {
    return out << "{arrays " << s.arrays << ", lines " << s.lines << ", deepest " << s.deepest << "}";
}

// Installs a message box that records instead of showing; the defaults come back
// when the recorder goes. Past `limit` boxes it throws, so that a reader that would
// show boxes without end fails at once instead of filling the machine's memory.
class MessageRecorder {
public:
    explicit MessageRecorder(std::size_t limit = std::numeric_limits<std::size_t>::max()) {
        sys::Handlers handlers;
        handlers.messageBox = [this, limit](const sys::MessageBoxRequest& request) {
            if (boxes.size() >= limit) throw std::runtime_error("more than " + std::to_string(limit) + " message boxes");
            boxes.push_back(request);
        };
        sys::SetHandlers(std::move(handlers));
    }
    ~MessageRecorder() { sys::SetHandlers({}); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes) texts.push_back(box.text);
        return texts;
    }

    std::vector<sys::MessageBoxRequest> boxes;
};
