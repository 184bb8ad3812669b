// The failures of a statement on a server that the work around it tells
// apart: the connection lost, a commit whose outcome is unknown, and a
// transaction the server ended to keep others consistent.
#pragma once

#include <string>

#include "base/errors.hpp"

namespace kuvra::host::pg {

// The connection broke, or the server did not answer within the bound:
// the statement's outcome is unknown and the connection is of no more use.
class ConnectionLost : public DataError {
public:
    explicit ConnectionLost(const std::string& message) : DataError(message) {}
};

// The answer to a COMMIT was lost with the connection: the transaction may
// have taken effect or not, and nothing tells which.
class CommitInDoubt : public DataError {
public:
    explicit CommitInDoubt(const std::string& message) : DataError(message) {}
};

// The server ended a transaction to keep others consistent (a serialization
// failure or a deadlock); trying it again is safe.
class TryAgain : public DataError {
public:
    explicit TryAgain(const std::string& message) : DataError(message) {}
};

}  // namespace kuvra::host::pg
