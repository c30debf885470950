#include "TVSerializeUnit.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "System.h"
#include "TVCommonUnit.h"
#include "TVErrors.h"

namespace {

constexpr std::size_t NoSemicolon = std::string::npos;

// A header with no ';' left in the text and a tag other than 'k' or 's' consumes
// nothing, so every repetition still to come meets the same text and only shows the
// same two messages again. The counts allow up to 2^31 of those per level; after this
// many the reader stops instead.
constexpr int MaxStuckRepeats = 16;

}  // namespace

// The text is read in place: `pos` stands for everything before it having been cut off.
struct TVSerialize::Cursor {
    Cursor(const std::string& t, const TVReadLimits& l) : text(t), semicolon(t.find(';')), limits(l) {}

    const std::string& text;
    std::size_t pos = 0;
    std::size_t semicolon;  // first ';' at or after some earlier pos; refreshed when passed
    int stuckLeft = MaxStuckRepeats;
    bool stop = false;
    const TVReadLimits limits;
    std::size_t entries = 0;

    // One more array or entry.
    void CountEntry() {
        if (limits.maxEntries && ++entries > limits.maxEntries) {
            throw ELimitError("Serialized text with more than " + std::to_string(limits.maxEntries) + " entries");
        }
    }

    std::size_t Remaining() const { return text.size() - pos; }

    // 1-based position of the first ';' in the remaining text, 0 when there is none.
    std::size_t SemicolonPosition() {
        if (semicolon != NoSemicolon && semicolon < pos) semicolon = text.find(';', pos);
        return semicolon == NoSemicolon ? 0 : semicolon - pos + 1;
    }

    // The first `count` characters of the remaining text, and then `count` + 1 cut off.
    // A view into `text`, so a long string is copied only where it is stored.
    std::string_view Take(int count) {
        const std::size_t n = std::min(static_cast<std::size_t>(count), Remaining());
        const std::string_view taken = std::string_view(text).substr(pos, n);
        pos += std::min(static_cast<std::size_t>(count) + 1, Remaining());
        return taken;
    }
};

TVArrPtr TVSerialize::Unserialize(const std::string& text) { return Unserialize(text, TVReadLimits{}); }

TVArrPtr TVSerialize::Unserialize(const std::string& text, const TVReadLimits& limits) {
    Cursor cursor(text, limits);
    return UnserializeLevel(cursor, nullptr, 0, 0, std::string(), 0);
}

namespace {

[[noreturn]] void TooDeep() {
    throw ENestingError("Serialized text nested deeper than " + std::to_string(TVSerialize::MaxDepth) + " levels");
}

}  // namespace

TVArrPtr TVSerialize::UnserializeLevel(Cursor& cursor, TVArrPtr open, int openDepth, int count,
                                       const std::string& key, int depth) {
    // Well-formed text spends two levels per array (the array's entries, then each
    // key's value), so this lets arrays nest MaxDepth deep. The depth of the result
    // is bounded on its own below: an array with no key nests without a level.
    if (depth > 2 * MaxDepth) TooDeep();
    if (count == 0) count = 1;
    for (int repetition = 0; repetition < count; ++repetition) {
        // With the text used up every remaining repetition, here and in every
        // enclosing level, does nothing.
        if (cursor.stop || cursor.Remaining() == 0) break;

        const char tag = cursor.text[cursor.pos];
        const std::size_t p = cursor.SemicolonPosition();
        if (p < 2) sys::ShowMessage("fuck!2");
        const std::string_view header =
            p < 4 ? std::string_view() : std::string_view(cursor.text).substr(cursor.pos + 2, p - 3);
        if (!IsDigits(header)) sys::ShowMessage("fuck!");
        const int n = DigitsToInt(header);
        cursor.pos += p;

        if (p == 0 && tag != 'k' && tag != 's') {
            if (--cursor.stuckLeft <= 0) cursor.stop = true;
            continue;
        }

        switch (tag) {
            case 'a': {
                if (n == 0) break;
                if (openDepth + 1 > MaxDepth) TooDeep();
                cursor.CountEntry();
                if (!open) {
                    open = TVArr::Create();
                } else {
                    TVArrPtr child = TVArr::Create();
                    open->PutArr(key, child);
                    open = std::move(child);
                }
                ++openDepth;
                UnserializeLevel(cursor, open, openDepth, n, std::string(), depth + 1);
                break;
            }
            case 'k': {
                const std::string newKey(cursor.Take(n));
                UnserializeLevel(cursor, open, openDepth, 0, newKey, depth + 1);
                break;
            }
            case 's': {
                const std::string_view value = cursor.Take(n);
                // A string with no key, or with no array to go into, is dropped.
                if (!key.empty() && open) {
                    cursor.CountEntry();
                    open->PutText(key, value);
                }
                break;
            }
            default:
                break;  // an unknown tag: only its header was consumed
        }
    }
    return open;
}
