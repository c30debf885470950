#include "TVArrUnit.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TVErrors.h"

namespace {

// ASCII upper case is the locale rule for array keys: bytes 'a'..'z' fold, every
// other byte (UTF-8 sequences included) compares as it is.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// SipHash-2-4 (Aumasson and Bernstein) of `s`, each byte passed through `map` first,
// under the process's key. Keyed, so that text from outside cannot be made to
// collide in the indexes without knowing the key, which never leaves the process.
struct SipKey {
    std::uint64_t k0, k1;
};

const SipKey& ProcessKey() {
    static const SipKey key = [] {
        std::random_device random;
        auto word = [&] { return (static_cast<std::uint64_t>(random()) << 32) ^ random(); };
        SipKey k{word(), word()};
        return k;
    }();
    return key;
}

inline std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

template <typename Map>
std::uint32_t SipHash(std::string_view s, Map map) {
    const SipKey& key = ProcessKey();
    std::uint64_t v0 = 0x736f6d6570736575ull ^ key.k0;
    std::uint64_t v1 = 0x646f72616e646f6dull ^ key.k1;
    std::uint64_t v2 = 0x6c7967656e657261ull ^ key.k0;
    std::uint64_t v3 = 0x7465646279746573ull ^ key.k1;
    auto round = [&] {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    };
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(map(s[i + b]))) << (8 * b);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (int b = 0; i < n; ++i, ++b) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(map(s[i]))) << (8 * b);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    round();
    const std::uint64_t h = v0 ^ v1 ^ v2 ^ v3;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t ExactHash(std::string_view s) {
    return SipHash(s, [](char c) { return c; });
}

std::uint32_t FoldHash(std::string_view s) { return SipHash(s, Upper); }

bool FoldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
}

bool ExactEqual(std::string_view a, std::string_view b) { return a == b; }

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

// Room for one more, growing by doubling from a single entry: a small array holds
// no more than twice what it uses.
template <typename T>
void ReserveOneMore(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 1 : v.size() * 2);
}

// An open-addressing hash index from keys to ids (line numbers, mark numbers).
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
        std::vector<Slot> grown(slots_.empty() ? 32 : slots_.size() * 2);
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
    // Lines 0..n-1, `live(i)` telling which are live. Room for one more is reserved.
    template <typename Live>
    void Build(std::size_t n, Live live) {
        std::vector<int> tree;
        tree.reserve(n + 2);
        tree.assign(n + 1, 0);
        for (std::size_t i = 1; i <= n; ++i) tree[i] = live(i - 1) ? 1 : 0;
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

// Arrays of up to this many lines (holes included) have no index: a scan of so few
// is as quick as a hash, and costs no memory.
constexpr std::size_t ScanLines = 8;

}  // namespace

// One line of Values, "key=value" as one text: the key is the text before
// position keyLength (where the first "=" is), the value everything after it.
struct TVArr::Line {
    std::string text;
    // A small array's child stored by the PutArr that made this line.
    TVArrPtr child;
    std::uint32_t keyLength = 0;
    bool live = true;
    // In a small array: this line's key is an ArrKeys entry (the first PutArr of it).
    bool marked = false;

    std::string_view Key() const { return std::string_view(text).substr(0, keyLength); }
    std::string_view Value() const { return std::string_view(text).substr(keyLength + 1); }
};

struct TVArr::Index {
    // Values key -> its newest line. Older lines with the same key (left by PutArr or
    // by a key with '=') are never looked up again: Put removes only the newest line
    // of a key and at once appends the one that replaces it.
    FlatIndex newest;
    // ArrKeys: one entry per key, letter case folded for comparison. ArrKeys never
    // loses a line and the value of each of its lines is "1" (after the rest of a key
    // with "="), never empty: only whether a key has a line there matters.
    std::vector<std::string> markKeys;
    FlatIndex marks;  // folded key -> its entry in markKeys
    LiveCounts liveCounts;
    std::vector<TVArrPtr> children;
};

// The array's steps, each either whole or (on a failure) not at all.
struct TVArr::Ops {
    static auto LineKey(const TVArr& a) {
        return [&a](std::uint32_t id) -> std::string_view { return a.lines_[id].Key(); };
    }
    static auto MarkKey(const Index& index) {
        return [&index](std::uint32_t id) -> std::string_view { return index.markKeys[id]; };
    }
    static std::size_t Holes(const TVArr& a) { return a.lines_.size() - static_cast<std::size_t>(a.count_); }

    // The newest line of `key`, or -1.
    static long FindLine(const TVArr& a, std::string_view key) {
        if (a.index_) {
            const std::uint32_t* slot = a.index_->newest.Find(key, ExactHash(key), LineKey(a), ExactEqual);
            return slot ? static_cast<long>(*slot) : -1;
        }
        // The newest line of a key is always live: Put removes only that one and at
        // once appends its successor.
        for (std::size_t i = a.lines_.size(); i-- > 0;) {
            if (a.lines_[i].live && a.lines_[i].Key() == key) return static_cast<long>(i);
        }
        return -1;
    }

    static bool HasMark(const TVArr& a, std::string_view key) {
        if (a.index_) return a.index_->marks.Find(key, FoldHash(key), MarkKey(*a.index_), FoldEqual) != nullptr;
        for (const Line& line : a.lines_) {
            if (line.marked && FoldEqual(line.Key(), key)) return true;
        }
        return false;
    }

    // Children[n], n below children_.
    static const TVArrPtr& ChildAt(const TVArr& a, std::size_t n) {
        if (a.index_) return a.index_->children[n];
        for (const Line& line : a.lines_) {
            if (line.child && n-- == 0) return line.child;
        }
        static const TVArrPtr none;
        return none;  // not reached
    }

    // The indexes, made once the array reaches ScanLines lines, over everything
    // there is, each with room for one more; Children and ArrKeys move into them.
    // Only the index is added, so a failure later in the same operation leaves
    // nothing visible behind.
    static void IndexIfLarge(TVArr& a) {
        if (a.index_ || a.lines_.size() < ScanLines) return;
        auto index = std::make_unique<Index>();
        for (std::size_t i = 0; i < a.lines_.size(); ++i) {
            const Line& line = a.lines_[i];
            if (line.marked) {
                index->markKeys.emplace_back(line.Key());
                index->marks.Reserve();
                index->marks.Insert(static_cast<std::uint32_t>(index->markKeys.size() - 1), FoldHash(line.Key()));
            }
            if (!line.live) continue;
            const std::uint32_t hash = ExactHash(line.Key());
            index->newest.Reserve();
            if (std::uint32_t* slot = index->newest.Find(line.Key(), hash, LineKey(a), ExactEqual)) {
                *slot = static_cast<std::uint32_t>(i);
            } else {
                index->newest.Insert(static_cast<std::uint32_t>(i), hash);
            }
        }
        index->newest.Reserve();
        index->marks.Reserve();
        ReserveOneMore(index->markKeys);
        index->children.reserve(a.children_ + 1);
        if (Holes(a) > 0) index->liveCounts.Build(a.lines_.size(), [&](std::size_t i) { return a.lines_[i].live; });
        // Nothing below throws.
        for (Line& line : a.lines_) {
            if (line.child) index->children.push_back(std::move(line.child));
            line.marked = false;
            if (!line.live) {
                std::string().swap(line.text);  // kept only for the mark
                line.keyLength = 0;
            }
        }
        a.index_ = std::move(index);
    }

    // Room for one more line: in the vector, the liveness counts and the index.
    static void ReserveLine(TVArr& a) {
        IndexIfLarge(a);
        ReserveOneMore(a.lines_);
        if (a.index_) {
            a.index_->liveCounts.Reserve();
            a.index_->newest.Reserve();
        }
    }

    // Capacity must have been reserved. Returns the new line's number.
    static std::uint32_t AppendLine(TVArr& a, std::string text, std::uint32_t keyLength) noexcept {
        a.lines_.push_back(Line{std::move(text), nullptr, keyLength, true, false});
        if (a.index_) a.index_->liveCounts.Append();
        ++a.count_;
        return static_cast<std::uint32_t>(a.lines_.size() - 1);
    }

    // Appends the line and makes it the newest of its key.
    static void AppendNewest(TVArr& a, std::string text, std::uint32_t keyLength) {
        ReserveLine(a);  // before the look-up: growing the index moves its slots
        const std::string_view key = std::string_view(text).substr(0, keyLength);
        const std::uint32_t hash = a.index_ ? ExactHash(key) : 0;
        std::uint32_t* slot = a.index_ ? a.index_->newest.Find(key, hash, LineKey(a), ExactEqual) : nullptr;
        // Nothing below throws.
        const std::uint32_t line = AppendLine(a, std::move(text), keyLength);
        if (!a.index_) return;
        if (slot) {
            *slot = line;
        } else {
            a.index_->newest.Insert(line, hash);
        }
    }

    // Liveness counts must be active if there is an index. A small array's line
    // keeps its child, and its key if it is marked.
    static void KillLine(TVArr& a, std::size_t index) noexcept {
        Line& line = a.lines_[index];
        line.live = false;
        if (line.marked) {
            line.text.resize(line.keyLength);  // shrinking never allocates
        } else {
            std::string().swap(line.text);
            line.keyLength = 0;
        }
        if (a.index_) a.index_->liveCounts.Remove(index);
        --a.count_;
    }

    static std::size_t LineAt(const TVArr& a, int position) noexcept {
        if (Holes(a) == 0) return static_cast<std::size_t>(position);
        if (a.index_) return a.index_->liveCounts.Find(position);
        for (std::size_t i = 0;; ++i) {
            if (a.lines_[i].live && position-- == 0) return i;
        }
    }

    // Drops the holes once they outnumber the live lines, so their cost stays
    // amortised O(1) per Put. Builds aside and then swaps: either it happens
    // whole or (out of memory) not at all. So many lines always have an index, and
    // then no line holds a child or a mark.
    static void MaybeCompact(TVArr& a) {
        const std::size_t holes = Holes(a);
        if (holes < 64 || holes <= static_cast<std::size_t>(a.count_) || !a.index_) return;
        std::vector<std::uint32_t> moved(a.lines_.size(), 0);
        std::vector<Line> packed;
        packed.reserve(static_cast<std::size_t>(a.count_));
        // Nothing below throws.
        for (std::size_t i = 0; i < a.lines_.size(); ++i) {
            if (!a.lines_[i].live) continue;
            moved[i] = static_cast<std::uint32_t>(packed.size());
            packed.push_back(std::move(a.lines_[i]));
        }
        a.lines_.swap(packed);
        a.index_->liveCounts.Drop();  // no holes left
        a.index_->newest.Remap([&](std::uint32_t id) { return moved[id]; });
    }

    // Moves every child of `a` to the end of `out`, which must have room.
    static void TakeChildren(TVArr& a, std::vector<TVArrPtr>& out) noexcept {
        if (a.index_) {
            for (TVArrPtr& child : a.index_->children) out.push_back(std::move(child));
            a.index_->children.clear();
        }
        for (Line& line : a.lines_) {
            if (line.child) out.push_back(std::move(line.child));
        }
    }
};

TVArr::TVArr() = default;

TVArr::~TVArr() {
    // Every child this array is the last holder of dies with it, and so on down. They
    // are freed one after another from a list, each emptied of its children first, so
    // that the stack stays flat however deep the tree is.
    if (children_ == 0) return;
    std::vector<TVArrPtr> dying;
    try {
        dying.reserve(children_);
    } catch (...) {
        return;  // no room for the list: the children are freed the recursive way
    }
    Ops::TakeChildren(*this, dying);
    while (!dying.empty()) {
        TVArrPtr last = std::move(dying.back());
        dying.pop_back();
        // use_count is exact here: arrays belong to one thread.
        if (last && last.use_count() == 1 && last->children_ > 0) {
            try {
                const std::size_t needed = dying.size() + last->children_;
                if (needed > dying.capacity()) dying.reserve(std::max(needed, 2 * dying.capacity()));
            } catch (...) {
                continue;  // no room for the list: this one is freed the recursive way
            }
            Ops::TakeChildren(*last, dying);
            last->children_ = 0;  // nothing left for its own destructor to do
        }
    }
}

int TVArr::Count() const { return count_; }

void TVArr::Put(TVKey key, TVValue value) { PutLine(key.text, value.text); }

void TVArr::PutText(const TVKey& key, std::string_view value) { PutLine(key.text, value); }

void TVArr::PutLine(const std::string& key, std::string_view value) {
    Ops::MaybeCompact(*this);
    const std::size_t eq = key.find('=');
    // The line key=value; its key is the text before the first '='. A key with '='
    // never matches a line's key, so nothing is replaced then: a line is only added.
    const std::uint32_t keyLength = static_cast<std::uint32_t>(eq == std::string::npos ? key.size() : eq);
    std::string text;
    text.reserve(key.size() + 1 + value.size());
    text.append(key).append(1, '=').append(value);
    if (eq != std::string::npos) {
        Ops::AppendNewest(*this, std::move(text), keyLength);
        return;
    }
    const long found = Ops::FindLine(*this, key);
    if (found < 0) {
        Ops::AppendNewest(*this, std::move(text), keyLength);
        return;
    }
    const std::size_t old = static_cast<std::size_t>(found);
    if (old + 1 == lines_.size()) {
        // Already the last line: removing it and appending leaves it where it is.
        lines_[old].text.swap(text);
        return;
    }
    Ops::IndexIfLarge(*this);  // a hole makes one more line
    if (index_ && !index_->liveCounts.Active()) {  // the first hole
        index_->liveCounts.Build(lines_.size(), [&](std::size_t i) { return lines_[i].live; });
    }
    ReserveOneMore(lines_);
    if (index_) index_->liveCounts.Reserve();
    std::uint32_t* slot =
        index_ ? index_->newest.Find(key, ExactHash(key), Ops::LineKey(*this), ExactEqual) : nullptr;
    // Nothing below throws.
    Ops::KillLine(*this, old);
    const std::uint32_t line = Ops::AppendLine(*this, std::move(text), keyLength);
    if (slot) *slot = line;
}

void TVArr::PutArr(const std::string& key, const TVArrPtr& child) {
    if (!child) throw std::invalid_argument("PutArr: the child array is null");
    const std::size_t eq = key.find('=');
    const std::uint32_t keyLength = static_cast<std::uint32_t>(eq == std::string::npos ? key.size() : eq);
    const std::string_view lineKey = std::string_view(key).substr(0, keyLength);
    // The Values line is key=N, N the child's index (after the rest of a key with '=').
    std::string text = key + "=" + std::to_string(children_);
    std::string name = key;

    Ops::ReserveLine(*this);  // may make the index
    const bool marked = Ops::HasMark(*this, lineKey);
    std::string markKey;
    std::uint32_t* slot = nullptr;
    std::uint32_t hash = 0;
    if (index_) {
        if (!marked) {
            markKey = lineKey;
            ReserveOneMore(index_->markKeys);
            index_->marks.Reserve();
        }
        ReserveOneMore(index_->children);
        hash = ExactHash(lineKey);
        slot = index_->newest.Find(lineKey, hash, Ops::LineKey(*this), ExactEqual);
    }
    // Nothing below throws.
    const std::uint32_t line = Ops::AppendLine(*this, std::move(text), keyLength);
    ++children_;
    if (index_) {
        if (!marked) {
            index_->markKeys.push_back(std::move(markKey));
            index_->marks.Insert(static_cast<std::uint32_t>(index_->markKeys.size() - 1),
                                 FoldHash(index_->markKeys.back()));
        }
        index_->children.push_back(child);
        if (slot) {
            *slot = line;
        } else {
            index_->newest.Insert(line, hash);
        }
    } else {
        lines_[line].child = child;
        lines_[line].marked = !marked;
    }
    child->name_ = std::move(name);
}

std::string TVArr::Get(const TVKey& key) const {
    const long line = Ops::FindLine(*this, key.text);
    return line < 0 ? std::string() : std::string(lines_[static_cast<std::size_t>(line)].Value());
}

TVArrPtr TVArr::GetArr(const TVKey& key) const {
    std::string_view k = key.text;
    if (IsNumber(k)) {
        const int position = ToInt32(k);
        if (position < 0 || position >= count_) {
            throw EListError("List index out of bounds (" + std::to_string(position) + ")");
        }
        k = lines_[Ops::LineAt(*this, position)].Key();
        if (k.empty()) return nullptr;
    }
    if (!Ops::HasMark(*this, k)) return nullptr;
    const long line = Ops::FindLine(*this, k);
    if (line < 0) return nullptr;
    const std::string_view v = lines_[static_cast<std::size_t>(line)].Value();
    if (v.empty() || !IsNumber(v)) return nullptr;
    const int index = ToInt32(v);
    if (index < 0 || static_cast<std::uint32_t>(index) >= children_) return nullptr;
    return Ops::ChildAt(*this, static_cast<std::size_t>(index));
}

const std::string& TVArr::Name() const { return name_; }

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
