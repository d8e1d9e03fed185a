// Reading request cookies by exact (case-sensitive) name.
#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The value of the first valid cookie called exactly `name` in the request's Cookie headers
// (surrounding double quotes removed), or nullopt when there is none. Pairs with an invalid
// name or value are skipped, as browsers never send them.
std::optional<std::string> Cookie(const Poco::Net::HTTPRequest& request, std::string_view name);

}  // namespace http
