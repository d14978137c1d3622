// The ok rule of the command protocol's replies.
#pragma once

#include <string>

namespace vantorelle {

// True when the reply carries "ok":true, with no space or exactly one space after the colon,
// anywhere in its text.
bool reply_is_ok(const std::string& reply);

}  // namespace vantorelle
