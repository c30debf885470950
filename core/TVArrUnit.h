// TVArr: the program's one container, an ordered associative array of 8-bit text
// keys to text values or to child arrays.
//
// Ownership: shared. Children are held by std::shared_ptr, so the same child can sit
// in any number of arrays (a station in the catalog and in every per-genre list) and
// lives as long as any array or caller still refers to it. Destroying an array never
// destroys a child that someone else still holds. (A cycle, an array stored inside
// itself, would only leak; the program never builds one.) Freeing a tree of any depth
// takes a bounded stack: the destructor frees the arrays it is the last holder of
// one after another, not by recursion.
//
// Keys of child arrays compare case-insensitively by ASCII upper case (the locale
// rule here: only 'a'..'z' fold); keys of values compare exactly.
//
// Costs, n = Count(). An array of up to eight lines is searched line by line. A
// larger one has open-addressing hash indexes over its keys, hashed with SipHash-2-4
// under a key drawn at random once per process, so that no input can choose keys
// that collide: Get and keyed GetArr are then expected O(1) whatever the keys. Put
// of a new key and PutArr append, O(1) amortised. Put of an existing key is O(1) plus
// O(log n): the replaced line becomes a hole, and a Fenwick tree of live lines (built
// on the first hole, O(n) once) keeps positions right; once holes outnumber live
// lines they are compacted away, O(n) per at least n Puts. Positional GetArr is O(1)
// while there is no hole, O(log n) otherwise.
//
// Memory is in proportion to what an array holds: its lines grow by doubling from
// one, and the indexes exist only past eight lines; until then the lines themselves
// hold the children and the array keys, so that a small array is two blocks of heap
// (about 140 bytes for an array of one child).
//
// Every operation that fails (out of memory, EListError, EConvertError) leaves the
// array as it was. Not thread-safe: one thread uses an array at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TVArr;
using TVArrPtr = std::shared_ptr<TVArr>;

// A key given as text or as an integer (its decimal text).
struct TVKey {
    std::string text;
    TVKey(std::string t) : text(std::move(t)) {}
    TVKey(const char* t) : text(t) {}
    TVKey(std::string_view t) : text(t) {}
    TVKey(int n) : text(std::to_string(n)) {}
    TVKey(long n) : text(std::to_string(n)) {}
    TVKey(long long n) : text(std::to_string(n)) {}
    TVKey(unsigned n) : text(std::to_string(n)) {}
    TVKey(unsigned long n) : text(std::to_string(n)) {}
};

// A value given as text, integer or Boolean ("True"/"False").
struct TVValue {
    std::string text;
    TVValue(std::string t) : text(std::move(t)) {}
    TVValue(const char* t) : text(t) {}
    TVValue(std::string_view t) : text(t) {}
    TVValue(int n) : text(std::to_string(n)) {}
    TVValue(long n) : text(std::to_string(n)) {}
    TVValue(long long n) : text(std::to_string(n)) {}
    TVValue(unsigned n) : text(std::to_string(n)) {}
    TVValue(bool b) : text(b ? "True" : "False") {}
};

// Reads a stored Boolean back: "True" is true (any letter case), everything else false.
bool StrToBool(const std::string& text);

class TVArr {
public:
    TVArr();
    ~TVArr();
    TVArr(const TVArr&) = delete;
    TVArr& operator=(const TVArr&) = delete;

    static TVArrPtr Create() { return std::make_shared<TVArr>(); }

    int Count() const;
    // Taken by value so that a caller's temporary text moves into the array.
    void Put(TVKey key, TVValue value);
    // Put of text the caller keeps: the value is copied once, straight into its line
    // (a reader's long string is then copied once on its way from the input).
    void PutText(const TVKey& key, std::string_view value);
    // Throws std::invalid_argument for a null child.
    void PutArr(const std::string& key, const TVArrPtr& child);
    std::string Get(const TVKey& key) const;
    // None is a null pointer. A key that IsNumber accepts is a position; it must be a
    // whole decimal number within 32 bits (leading spaces and a sign allowed), else
    // EConvertError. A position outside 0..Count()-1 throws EListError.
    TVArrPtr GetArr(const TVKey& key) const;
    const std::string& Name() const;

private:
    struct Line;
    struct Index;
    struct Ops;

    void PutLine(const std::string& key, std::string_view value);

    // Values: the lines in order. A line removed by Put stays as a dead hole until
    // there are more holes than live lines, then the vector is compacted. While the
    // array is small (no index_), the lines also hold Children and ArrKeys: each
    // PutArr line keeps its child, and the first one of each key (letter case folded)
    // is marked as that key's ArrKeys entry; a removed line keeps both.
    std::vector<Line> lines_;
    std::string name_;
    // Once the array has outgrown a scan: the hash indexes, Children and ArrKeys.
    std::unique_ptr<Index> index_;
    int count_ = 0;               // live lines
    std::uint32_t children_ = 0;  // Children's length
};

bool IsNumber(std::string_view text);
