/*
 * Finds the ok marker by plain substring search, without parsing the reply as JSON.
 */
#include "reply_ok.h"

namespace vantorelle {

bool reply_is_ok(const std::string& reply)
{
    return reply.find("\"ok\":true") != std::string::npos || reply.find("\"ok\": true") != std::string::npos;
}

}  // namespace vantorelle
