// Errors cross component boundaries as values: Result<T> holds either a value
// or an Error whose message reads like "context: cause".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mavlet {

struct Error {
    std::string message;
    // errno-style code of the underlying cause when known (ENOENT, EEXIST...), else 0.
    int code = 0;

    Error() = default;
    explicit Error(std::string msg, int errCode = 0) : message(std::move(msg)), code(errCode) {}

    // Wraps this error with a leading context, as "context: message".
    Error wrap(const std::string& context) const { return Error(context + ": " + message, code); }
    bool isNotFound() const;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::move(value)) {}
    Result(Error err) : data_(std::move(err)) {}

    bool ok() const { return std::holds_alternative<T>(data_); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<T>(data_); }
    const T& value() const& { return std::get<T>(data_); }
    T&& value() && { return std::get<T>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<Error>(data_); }

private:
    std::variant<T, Error> data_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error err) : err_(std::move(err)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }

private:
    std::optional<Error> err_;
};

inline Status OkStatus() { return Status(); }

}  // namespace mavlet
