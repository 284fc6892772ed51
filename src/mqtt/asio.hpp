#pragma once

// The one way this library includes Boost.Asio. Boost 1.74's asio/awaitable.hpp uses
// std::exchange without including <utility>, which g++ 12 in C++20 mode no longer pulls in
// through other headers; including it first keeps every translation unit compiling.
// Only .cpp files of src/mqtt include this header: Asio is slow to compile and stays out of the
// library's public headers.

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mqtt {
namespace asio = boost::asio;
}  // namespace mqtt
