/*
 * Picks single fields out of a request by scanning its text, without building a JSON tree, and
 * puts reply texts together by appending strings. Both readers locate their key through find_key
 * and then read the value that follows the colon. The command word read this way goes to
 * classify_command, whose result selects the reply. No state is kept between calls.
 */
#include "protocol.h"

#include <locale>
#include <sstream>

#include "protocol_constants.h"

namespace vantorelle::sidecar {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Position just after the closing quotation mark of the first `"key"` that stands as a key,
// or npos. Every quoted string is skipped as a whole, so text inside values never matches.
std::size_t find_key(std::string_view text, std::string_view key)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t begin = i + 1;
        // Stepping over two bytes at a backslash keeps an escaped quotation mark from ending the
        // string. A backslash as the last byte leaves j at n + 1, which is why the test below is
        // >= and not ==.
        std::size_t j = begin;
        while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
        if (j >= n) return std::string_view::npos;  // unterminated string
        const std::size_t after = j + 1;
        std::size_t k = after;
        while (k < n && is_json_space(text[k])) ++k;
        // In {"a":"cmd","cmd":"ping"} the first cmd is followed by a comma and passed over; the
        // second is followed by a colon, so 16, the position of that colon, is returned.
        if (k < n && text[k] == ':' && text.substr(begin, j - begin) == key) return after;
        i = after;
    }
    return std::string_view::npos;
}

}  // namespace

std::string json_get_string(std::string_view text, std::string_view key, const std::string& fallback)
{
    const std::size_t key_end = find_key(text, key);
    if (key_end == std::string_view::npos) return fallback;
    // find_key saw only white space before the colon, so this search lands on the key's own colon.
    const std::size_t colon = text.find(':', key_end);
    if (colon == std::string_view::npos) return fallback;
    const std::size_t open = text.find('"', colon + 1);
    if (open == std::string_view::npos) return fallback;
    std::string value;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (++i >= text.size()) return fallback;
            value.push_back(text[i]);
        } else if (c == '"') {
            return value;
        } else {
            value.push_back(c);
        }
    }
    return fallback;
}

bool json_get_bool(std::string_view text, std::string_view key)
{
    const std::size_t key_end = find_key(text, key);
    if (key_end == std::string_view::npos) return false;
    std::size_t i = text.find(':', key_end);
    if (i == std::string_view::npos) return false;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // i is at most text.size() here, where substr gives an empty view instead of throwing; a
    // request that ends after the colon reads as false.
    return text.substr(i, 4) == "true";
}

Command classify_command(std::string_view word)
{
    if (word == vantorelle::kCmdPing) return Command::Ping;
    if (word == vantorelle::kCmdShutdown) return Command::Shutdown;
    if (word == vantorelle::kCmdRenderFrame) return Command::RenderFrame;
    if (word == vantorelle::kCmdAnalyzeSequence) return Command::AnalyzeSequence;
    return Command::Unknown;
}

std::string ping_reply(bool yunet_loaded, std::uint32_t pid)
{
    std::string reply = "{\"ok\":true,\"engine\":\"";
    // Goes in without json_escape, so the constant must not hold a quotation mark, a backslash or
    // a control byte.
    reply += vantorelle::kEngineName;
    reply += "\",\"python_free\":true,\"cuda_dll_free\":true,\"yunet_loaded\":";
    reply += yunet_loaded ? "true" : "false";
    reply += ",\"pid\":";
    reply += std::to_string(pid);
    reply += '}';
    return reply;
}

std::string analyze_sequence_reply()
{
    return std::string("{\"ok\":true,\"cached\":true,\"engine\":\"") + vantorelle::kEngineName + "\"}";
}

std::string shutdown_reply() { return "{\"ok\":true,\"bye\":true}"; }

std::string unknown_cmd_reply() { return std::string("{\"ok\":false,\"error\":\"") + vantorelle::kErrorUnknownCmd + "\"}"; }

std::string invalid_slot_dimensions_reply()
{
    return std::string("{\"ok\":false,\"error\":\"") + vantorelle::kErrorInvalidSlotDimensions + "\"}";
}

std::string render_frame_reply(std::size_t faces_detected, const std::string& preset, double render_ms)
{
    std::string reply = "{\"ok\":true,\"engine\":\"";
    reply += vantorelle::kEngineName;
    reply += "\",\"faces_detected\":";
    reply += std::to_string(faces_detected);
    reply += ",\"preset\":\"";
    reply += json_escape(preset);
    reply += "\",\"render_ms\":";
    reply += format_render_ms(render_ms);
    reply += '}';
    return reply;
}

std::string format_render_ms(double ms)
{
    std::ostringstream out;
    // The program's global locale could write a decimal comma or group digits, and either would
    // break the JSON number.
    out.imbue(std::locale::classic());
    out.precision(6);
    out << ms;
    return out.str();
}

std::string json_escape(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
        // below 0x20; as unsigned they are copied unchanged, which keeps UTF-8 text whole.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            out += "\\u00";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace vantorelle::sidecar
