// The shape every request handler and middleware takes.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace mavlet::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;
// Takes the next handler and returns the handler that wraps it.
using Middleware = std::function<Handler(Handler next)>;

}  // namespace mavlet::http
