// The key that the viewer and the service tools send with their list and log requests, and
// that the server compares. It only shows that a request comes from one of our own tools;
// it is not a secret against anyone who can read this program.
#pragma once

#include <string_view>

namespace vexa {

inline constexpr std::string_view AccessKey = "062C7BA0C7D741770A0D1902EF8B56DE";

static_assert(AccessKey.size() == 32);

} // namespace vexa
