#include "TVArrUnit.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TVErrors.h"

namespace {

// ASCII upper case is the locale rule for array keys: bytes 'a'..'z' fold, every
// other byte (UTF-8 sequences included) compares as it is.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::uint32_t ExactHash(std::string_view s) {
    const std::size_t h = std::hash<std::string_view>{}(s);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t FoldHash(std::string_view s) {
    std::uint32_t h = 2166136261u;  // FNV-1a over the upper-cased bytes
    for (char c : s) {
        h ^= static_cast<unsigned char>(Upper(c));
        h *= 16777619u;
    }
    // FNV's low bits alone cluster badly for keys that differ only at the end
    // ("id_25509", "id_25510"), and the index probes by the low bits: mix them.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

bool FoldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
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

// An open-addressing hash index from keys to ids (line numbers, entry numbers).
// The keys stay with their owner and are reached through a callback, so none is
// stored twice. Keys are never taken out: a Values key keeps its newest line for
// good, and ArrKeys only grows. So there are no tombstones, and an id can be
// rewritten in place.
class FlatIndex {
public:
    // The slot of `key`, or nullptr. `keyOf(id)` gives the key of an id; `equal`
    // compares keys the way the index does.
    template <typename KeyOf, typename Equal>
    std::uint32_t* Find(std::string_view key, std::uint32_t hash, KeyOf keyOf, Equal equal) {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.id == Empty) return nullptr;
            if (s.hash == hash && equal(keyOf(s.id), key)) return &s.id;
        }
    }
    template <typename KeyOf, typename Equal>
    const std::uint32_t* Find(std::string_view key, std::uint32_t hash, KeyOf keyOf, Equal equal) const {
        return const_cast<FlatIndex*>(this)->Find(key, hash, keyOf, equal);
    }

    // Makes room for one more key; the only step that can fail.
    void Reserve() {
        if ((used_ + 1) * 2 <= slots_.size()) return;
        std::vector<Slot> grown(slots_.empty() ? 8 : slots_.size() * 2);
        const std::size_t mask = grown.size() - 1;
        for (const Slot& s : slots_) {
            if (s.id == Empty) continue;
            std::size_t i = s.hash & mask;
            while (grown[i].id != Empty) i = (i + 1) & mask;
            grown[i] = s;
        }
        slots_.swap(grown);
    }

    // A key that Find did not find; Reserve must have been called.
    void Insert(std::uint32_t id, std::uint32_t hash) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].id != Empty) i = (i + 1) & mask;
        slots_[i] = Slot{id, hash};
        ++used_;
    }

    // Rewrites every id through `map`.
    template <typename Map>
    void Remap(Map map) noexcept {
        for (Slot& s : slots_) {
            if (s.id != Empty) s.id = map(s.id);
        }
    }

private:
    static constexpr std::uint32_t Empty = 0xFFFFFFFFu;
    struct Slot {
        std::uint32_t id = Empty;
        std::uint32_t hash = 0;
    };
    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::size_t used_ = 0;
};

// Counts of live lines, to turn a position into a line number in O(log n) while
// lines removed by Put are still holes in the line vector. A Fenwick tree, 1-based,
// built only once the first hole appears.
class LiveCounts {
public:
    bool Active() const { return !tree_.empty(); }
    // Every one of n lines live. Room for one more is reserved.
    void Build(std::size_t n) {
        std::vector<int> tree;
        tree.reserve(n + 2);
        tree.assign(n + 1, 1);
        tree[0] = 0;
        for (std::size_t i = 1; i <= n; ++i) {
            const std::size_t parent = i + Low(i);
            if (parent <= n) tree[parent] += tree[i];
        }
        tree_.swap(tree);
    }
    void Drop() noexcept { std::vector<int>().swap(tree_); }
    void Reserve() {
        if (Active()) ReserveOneMore(tree_);
    }
    // A new live line at the end; capacity must have been reserved.
    void Append() noexcept {
        if (!Active()) return;
        const std::size_t i = tree_.size();
        tree_.push_back(1 + Prefix(i - 1) - Prefix(i - Low(i)));
    }
    void Remove(std::size_t line) noexcept {
        for (std::size_t i = line + 1; i < tree_.size(); i += Low(i)) --tree_[i];
    }
    // The line holding the live line at 0-based `position` (below the live count).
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
        return at;  // tree index at + 1, so line at
    }

private:
    static std::size_t Low(std::size_t i) { return i & (~i + 1); }
    int Prefix(std::size_t i) const noexcept {
        int sum = 0;
        for (; i > 0; i -= Low(i)) sum += tree_[i];
        return sum;
    }
    std::vector<int> tree_;
};

struct Line {
    std::string key;
    std::string value;
    bool live;
};

struct Mark {
    std::string key;
    std::string value;
};

}  // namespace

struct TVArr::Impl {
    // Values: the lines in order. A line removed by Put stays as a dead hole until
    // there are more holes than live lines, then the vector is compacted.
    std::vector<Line> lines;
    int count = 0;
    LiveCounts liveCounts;
    // Values key -> its newest line. Older lines with the same key (left by PutArr or
    // by a key with '=') are never looked up again: Put removes only the newest line
    // of a key and at once appends the one that replaces it.
    FlatIndex newest;
    // ArrKeys, folded: for each key (letter case ignored) the value of its newest
    // line. ArrKeys never loses a line, so only the newest value matters.
    std::vector<Mark> marks;
    FlatIndex markIndex;
    std::vector<TVArrPtr> children;
    std::string name;

    auto LineKey() const {
        return [this](std::uint32_t id) -> std::string_view { return lines[id].key; };
    }
    auto MarkKey() const {
        return [this](std::uint32_t id) -> std::string_view { return marks[id].key; };
    }
    static bool Exact(std::string_view a, std::string_view b) { return a == b; }

    std::uint32_t* FindLine(std::string_view key, std::uint32_t hash) {
        return newest.Find(key, hash, LineKey(), Exact);
    }
    const std::uint32_t* FindLine(std::string_view key) const {
        return newest.Find(key, ExactHash(key), LineKey(), Exact);
    }

    // Room for one more line; with the index, room for one more key.
    void ReserveLine() {
        ReserveOneMore(lines);
        liveCounts.Reserve();
        newest.Reserve();
    }

    // Capacity must have been reserved. Returns the new line's number.
    std::uint32_t AppendLine(std::string key, std::string value) noexcept {
        lines.push_back(Line{std::move(key), std::move(value), true});
        liveCounts.Append();
        ++count;
        return static_cast<std::uint32_t>(lines.size() - 1);
    }

    // Appends a line and makes it the newest of its key. The key must not have '='.
    void AppendNewest(std::string key, std::string value) {
        const std::uint32_t hash = ExactHash(key);
        ReserveLine();  // before the look-up: growing the index moves its slots
        std::uint32_t* slot = FindLine(key, hash);
        // Nothing below throws.
        const std::uint32_t line = AppendLine(std::move(key), std::move(value));
        if (slot) {
            *slot = line;
        } else {
            newest.Insert(line, hash);
        }
    }

    // Liveness counts must be active.
    void KillLine(std::size_t index) noexcept {
        Line& line = lines[index];
        line.live = false;
        std::string().swap(line.key);
        std::string().swap(line.value);
        liveCounts.Remove(index);
        --count;
    }

    std::size_t LineAt(int position) const noexcept {
        if (!liveCounts.Active()) return static_cast<std::size_t>(position);
        return liveCounts.Find(position);
    }

    // Drops the holes once they outnumber the live lines, so their cost stays
    // amortised O(1) per Put. Builds aside and then swaps: either it happens
    // whole or (out of memory) not at all.
    void MaybeCompact() {
        const std::size_t holes = lines.size() - static_cast<std::size_t>(count);
        if (holes < 64 || holes <= static_cast<std::size_t>(count)) return;
        std::vector<std::uint32_t> moved(lines.size(), 0);
        std::vector<Line> packed;
        packed.reserve(static_cast<std::size_t>(count));
        // Nothing below throws.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].live) continue;
            moved[i] = static_cast<std::uint32_t>(packed.size());
            packed.push_back(std::move(lines[i]));
        }
        lines.swap(packed);
        liveCounts.Drop();  // no holes left
        newest.Remap([&](std::uint32_t id) { return moved[id]; });
    }
};

TVArr::TVArr() : impl_(std::make_unique<Impl>()) {}
TVArr::~TVArr() = default;

int TVArr::Count() const { return impl_->count; }

void TVArr::Put(TVKey key, TVValue value) {
    Impl& d = *impl_;
    d.MaybeCompact();
    const std::string_view k = key.text;
    const std::size_t eq = k.find('=');
    if (eq != std::string_view::npos) {
        // The line key=value has the key before the first '='. Such a key never
        // matches a line's key, so nothing is replaced; a line is only added.
        std::string rest;
        rest.reserve(k.size() - eq + value.text.size());
        rest.append(k.substr(eq + 1)).append(1, '=').append(value.text);
        d.AppendNewest(std::string(k.substr(0, eq)), std::move(rest));
        return;
    }
    const std::uint32_t hash = ExactHash(k);
    std::uint32_t* slot = d.FindLine(k, hash);
    if (!slot) {
        d.AppendNewest(std::move(key.text), std::move(value.text));
        return;
    }
    const std::size_t old = *slot;
    if (old + 1 == d.lines.size()) {
        // Already the last line: removing it and appending leaves it where it is.
        d.lines[old].value.swap(value.text);
        return;
    }
    if (!d.liveCounts.Active()) d.liveCounts.Build(d.lines.size());  // the first hole
    ReserveOneMore(d.lines);
    d.liveCounts.Reserve();
    // Nothing below throws. The replaced line hands its key to the new one.
    std::string lineKey = std::move(d.lines[old].key);
    d.KillLine(old);
    *slot = d.AppendLine(std::move(lineKey), std::move(value.text));
}

void TVArr::PutArr(const std::string& key, const TVArrPtr& child) {
    if (!child) throw std::invalid_argument("PutArr: the child array is null");
    Impl& d = *impl_;
    const std::size_t eq = key.find('=');
    std::string lineKey = key.substr(0, eq);
    const std::string rest = eq == std::string::npos ? std::string() : key.substr(eq + 1) + "=";
    std::string index = rest + std::to_string(d.children.size());
    std::string marker = rest + "1";
    std::string name = key;

    const std::uint32_t markHash = FoldHash(lineKey);
    std::uint32_t* mark = d.markIndex.Find(lineKey, markHash, d.MarkKey(), FoldEqual);
    std::string markKey;
    if (!mark) {
        markKey = lineKey;
        ReserveOneMore(d.marks);
        d.markIndex.Reserve();
    }
    ReserveOneMore(d.children);
    const std::uint32_t hash = ExactHash(lineKey);
    d.ReserveLine();
    std::uint32_t* slot = d.FindLine(lineKey, hash);
    // Nothing below throws.
    if (mark) {
        d.marks[*mark].value = std::move(marker);
    } else {
        d.marks.push_back(Mark{std::move(markKey), std::move(marker)});
        d.markIndex.Insert(static_cast<std::uint32_t>(d.marks.size() - 1), markHash);
    }
    d.children.push_back(child);
    const std::uint32_t line = d.AppendLine(std::move(lineKey), std::move(index));
    if (slot) {
        *slot = line;
    } else {
        d.newest.Insert(line, hash);
    }
    child->impl_->name = std::move(name);
}

std::string TVArr::Get(const TVKey& key) const {
    const Impl& d = *impl_;
    const std::uint32_t* line = d.FindLine(key.text);
    return line ? d.lines[*line].value : std::string();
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
    const std::uint32_t* mark = d.markIndex.Find(k, FoldHash(k), d.MarkKey(), FoldEqual);
    if (!mark || d.marks[*mark].value.empty()) return nullptr;
    const std::uint32_t* line = d.FindLine(k);
    if (!line) return nullptr;
    const std::string& v = d.lines[*line].value;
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
