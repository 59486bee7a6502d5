#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mra::movra {

// What keeps `url` from being an address the transport can post to, as libcurl's own URL
// parser reads it: a blank or control character, a form libcurl refuses, a scheme other than
// https, no host, a port outside 1 to 65535. Nothing when it is usable.
std::optional<std::string> https_address_problem(std::string_view url);

// A settings key whose value makes no usable address, and why.
struct AddressProblem {
  const char* key;  // "service_url" or "api_path"
  std::string reason;
};

// Checks the address every post goes to, built the way the client builds it: `service_url`
// itself, then `api_path` resolved against it with the status path after it. A fault that only
// the API path brings in is put on "api_path". Nothing when both are usable. Such an address
// would otherwise pass the start and fail every post.
std::optional<AddressProblem> service_address_problem(std::string_view service_url, std::string_view api_path);

}  // namespace mra::movra
