// Shared pieces of the core tests: an expected-tree description and a recorder for
// the message boxes the readers show.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "System.h"
#include "TVArrUnit.h"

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

// Installs a message box that records instead of showing; the defaults come back
// when the recorder goes.
class MessageRecorder {
public:
    MessageRecorder() {
        sys::Handlers handlers;
        handlers.messageBox = [this](const sys::MessageBoxRequest& request) { boxes.push_back(request); };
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
