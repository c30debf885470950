// The program's one small family of errors. Each carries the message the user
// will see; the window reports uncaught ones in its error box.
#pragma once

#include <stdexcept>
#include <string>

class TVError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "List index out of bounds (%d)"
class EListError : public TVError {
public:
    using TVError::TVError;
};

// "'%s' is not a valid integer value"
class EConvertError : public TVError {
public:
    using TVError::TVError;
};

// Bad zlib data: "Error"
class ECompressionError : public TVError {
public:
    using TVError::TVError;
};

// Malformed XML: reason, line break, "Line: n", line break, first 40 characters of the line
class EXmlError : public TVError {
public:
    using TVError::TVError;
};

// "Resource %s not found"
class EResNotFound : public TVError {
public:
    using TVError::TVError;
};

// Input past the limits a reader was given (entries, text)
class ELimitError : public TVError {
public:
    using TVError::TVError;
};

// Input nested deeper than the readers allow
class ENestingError : public TVError {
public:
    using TVError::TVError;
};
