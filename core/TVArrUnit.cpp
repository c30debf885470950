#include "TVArrUnit.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TVErrors.h"

namespace {

constexpr std::size_t None = static_cast<std::size_t>(-1);

// ASCII upper case is the locale rule for array keys: bytes 'a'..'z' fold, every
// other byte (UTF-8 sequences included) compares as it is.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct ExactHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct ExactEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

struct FoldHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the upper-cased bytes
        for (char c : s) {
            h ^= static_cast<unsigned char>(Upper(c));
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
struct FoldEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (Upper(a[i]) != Upper(b[i])) return false;
        }
        return true;
    }
};

// A key=value line of Values or ArrKeys: the key ends at the first '='. A key
// given with a '=' in it therefore lands partly in the value.
std::pair<std::string, std::string> SplitLine(const std::string& key, const std::string& value) {
    const std::size_t eq = key.find('=');
    if (eq == std::string::npos) return {key, value};
    std::string rest;
    rest.reserve(key.size() - eq + value.size());
    rest.append(key, eq + 1).append(1, '=').append(value);
    return {key.substr(0, eq), std::move(rest)};
}

// A whole decimal number within 32 bits, in the form the platform's integer
// conversion takes: leading spaces, an optional sign, digits, nothing after.
bool ParseInt32(std::string_view text, int& out) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 2147483648ll) return false;
    }
    if (negative) value = -value;
    if (value > 2147483647ll) return false;
    out = static_cast<int>(value);
    return true;
}

int ToInt32(std::string_view text) {
    int value = 0;
    if (!ParseInt32(text, value)) {
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}

template <typename T>
void ReserveOneMore(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 8 : v.size() * 2);
}

// Counts of live lines, for turning a position into a line index in O(log n)
// while removed lines are still holes in the line vector. 1-based internally.
class LiveCounts {
public:
    void Reserve() { ReserveOneMore(tree_); }
    // Capacity must have been reserved.
    void Append(int live) noexcept {
        if (tree_.empty()) tree_.push_back(0);
        const std::size_t i = tree_.size();
        const std::size_t low = i & (~i + 1);
        tree_.push_back(live + Prefix(i - 1) - Prefix(i - low));
    }
    void Remove(std::size_t index) noexcept {
        for (std::size_t i = index + 1; i < tree_.size(); i += i & (~i + 1)) --tree_[i];
    }
    // The line index holding the live line at 0-based position `position`; the
    // position must be below the live count.
    std::size_t Find(int position) const noexcept {
        std::size_t at = 0;
        std::size_t step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        int left = position + 1;
        for (; step > 0; step /= 2) {
            if (at + step < tree_.size() && tree_[at + step] < left) {
                at += step;
                left -= tree_[at];
            }
        }
        return at;  // the 1-based tree index at + 1, so line index at
    }
    // Every line live: the linear-time construction.
    static std::vector<int> Full(std::size_t n) {
        std::vector<int> tree(n + 1, 1);
        tree[0] = 0;
        for (std::size_t i = 1; i <= n; ++i) {
            const std::size_t parent = i + (i & (~i + 1));
            if (parent <= n) tree[parent] += tree[i];
        }
        return tree;
    }
    void Swap(std::vector<int>& tree) noexcept { tree_.swap(tree); }

private:
    int Prefix(std::size_t i) const noexcept {
        int sum = 0;
        for (; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return sum;
    }
    std::vector<int> tree_;
};

}  // namespace

struct TVArr::Impl {
    struct Line {
        std::string key;
        std::string value;
        bool live;
    };

    // Values: the lines in order. A line removed by Put stays as a dead hole until
    // there are more holes than live lines, then the vector is compacted.
    std::vector<Line> lines;
    LiveCounts liveCounts;
    int count = 0;
    // Values key -> its newest line. Older lines with the same key (left by PutArr or
    // by a key with '=') are never looked up again: Put removes only the newest line
    // of a key and at once appends the one that replaces it.
    std::unordered_map<std::string, std::size_t, ExactHash, ExactEq> newest;
    // ArrKeys, folded: the value of the newest line for each key, letter case ignored.
    // ArrKeys never loses a line, so only the newest value matters.
    std::unordered_map<std::string, std::string, FoldHash, FoldEq> arrKeys;
    std::vector<TVArrPtr> children;
    std::string name;

    void ReserveLine() {
        ReserveOneMore(lines);
        liveCounts.Reserve();
    }

    // Capacity must have been reserved.
    std::size_t AppendLine(std::string key, std::string value) noexcept {
        lines.push_back(Line{std::move(key), std::move(value), true});
        liveCounts.Append(1);
        ++count;
        return lines.size() - 1;
    }

    void KillLine(std::size_t index) noexcept {
        Line& line = lines[index];
        line.live = false;
        std::string().swap(line.key);
        std::string().swap(line.value);
        liveCounts.Remove(index);
        --count;
    }

    std::size_t LineAt(int position) const noexcept {
        if (static_cast<std::size_t>(count) == lines.size()) return static_cast<std::size_t>(position);
        return liveCounts.Find(position);
    }

    // Drops the holes once they outnumber the live lines, so their cost stays
    // amortised O(1) per Put. Builds aside and then swaps: either it happens
    // whole or (out of memory) not at all.
    void MaybeCompact() {
        const std::size_t holes = lines.size() - static_cast<std::size_t>(count);
        if (holes < 64 || holes <= static_cast<std::size_t>(count)) return;
        std::vector<std::size_t> moved(lines.size(), None);
        std::vector<Line> packed;
        packed.reserve(static_cast<std::size_t>(count));
        std::vector<int> tree = LiveCounts::Full(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].live) continue;
            moved[i] = packed.size();
            packed.push_back(Line{{}, {}, true});
        }
        // Nothing below throws.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].live) continue;
            Line& to = packed[moved[i]];
            to.key.swap(lines[i].key);
            to.value.swap(lines[i].value);
        }
        lines.swap(packed);
        liveCounts.Swap(tree);
        for (auto& entry : newest) entry.second = moved[entry.second];
    }
};

TVArr::TVArr() : impl_(std::make_unique<Impl>()) {}
TVArr::~TVArr() = default;

int TVArr::Count() const { return impl_->count; }

void TVArr::Put(const TVKey& key, const TVValue& value) {
    Impl& d = *impl_;
    d.MaybeCompact();
    auto [lineKey, lineValue] = SplitLine(key.text, value.text);
    // A key with '=' in it never matches a line's key, so it only ever appends.
    const bool replaces = lineKey.size() == key.text.size();
    d.ReserveLine();
    auto [slot, inserted] = d.newest.try_emplace(lineKey, None);
    // Nothing below throws: the array changes whole or not at all.
    if (replaces && slot->second != None) d.KillLine(slot->second);
    slot->second = d.AppendLine(std::move(lineKey), std::move(lineValue));
}

void TVArr::PutArr(const std::string& key, const TVArrPtr& child) {
    if (!child) throw std::invalid_argument("PutArr: the child array is null");
    Impl& d = *impl_;
    auto [lineKey, lineValue] = SplitLine(key, std::to_string(d.children.size()));
    auto [markKey, markValue] = SplitLine(key, "1");
    std::string name = key;
    d.ReserveLine();
    ReserveOneMore(d.children);
    auto [mark, markInserted] = d.arrKeys.try_emplace(markKey);
    std::pair<decltype(d.newest)::iterator, bool> slot;
    try {
        slot = d.newest.try_emplace(lineKey, None);
    } catch (...) {
        if (markInserted) d.arrKeys.erase(mark);
        throw;
    }
    // Nothing below throws.
    mark->second = std::move(markValue);
    d.children.push_back(child);
    slot.first->second = d.AppendLine(std::move(lineKey), std::move(lineValue));
    child->impl_->name = std::move(name);
}

std::string TVArr::Get(const TVKey& key) const {
    const Impl& d = *impl_;
    const auto found = d.newest.find(std::string_view(key.text));
    if (found == d.newest.end()) return {};
    return d.lines[found->second].value;
}

TVArrPtr TVArr::GetArr(const TVKey& key) const {
    const Impl& d = *impl_;
    std::string_view k = key.text;
    if (IsNumber(k)) {
        const int position = ToInt32(k);
        if (position < 0 || position >= d.count) {
            throw EListError("List index out of bounds (" + std::to_string(position) + ")");
        }
        k = d.lines[d.LineAt(position)].key;
        if (k.empty()) return nullptr;
    }
    const auto mark = d.arrKeys.find(k);
    if (mark == d.arrKeys.end() || mark->second.empty()) return nullptr;
    const auto line = d.newest.find(k);
    if (line == d.newest.end()) return nullptr;
    const std::string& v = d.lines[line->second].value;
    if (v.empty() || !IsNumber(v)) return nullptr;
    const int index = ToInt32(v);
    if (index < 0 || static_cast<std::size_t>(index) >= d.children.size()) return nullptr;
    return d.children[static_cast<std::size_t>(index)];
}

const std::string& TVArr::Name() const { return impl_->name; }

bool IsNumber(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto digits = [&] {
        const std::size_t from = i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    while (i < n && text[i] == ' ') ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n) return false;
    digits();
    if (i < n && text[i] == '.') {
        ++i;
        digits();
    }
    if (i < n && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == n;
}

bool StrToBool(const std::string& text) {
    return text.size() == 4 && Upper(text[0]) == 'T' && Upper(text[1]) == 'R' && Upper(text[2]) == 'U' &&
           Upper(text[3]) == 'E';
}
