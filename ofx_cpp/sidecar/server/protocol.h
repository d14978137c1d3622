// The sidecar's side of the command protocol: field readers for requests and the reply texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorelle::sidecar {

// Reads the string value of `key`. The key counts only where it stands as a key: a quoted
// string outside every string value, followed by optional white space and a colon. The first
// such key wins. Backslash makes the next byte literal; an unterminated value gives the default.
std::string json_get_string(std::string_view text, std::string_view key, const std::string& fallback);

// True when the value of `key` (after spaces and tabs) starts with the four bytes `true`.
bool json_get_bool(std::string_view text, std::string_view key);

enum class Command { Unknown, Ping, AnalyzeSequence, RenderFrame, Shutdown };

// Exact, case-sensitive match of the command word.
Command classify_command(std::string_view word);

std::string ping_reply(bool yunet_loaded, std::uint32_t pid);
std::string analyze_sequence_reply();
std::string shutdown_reply();
std::string unknown_cmd_reply();
std::string invalid_slot_dimensions_reply();
std::string render_frame_reply(std::size_t faces_detected, const std::string& preset, double render_ms);

// Six significant digits in the stream's default notation, classic locale (12.3457, 250, 1e-05).
std::string format_render_ms(double ms);

// Escapes a string for a JSON string value: quotation mark, backslash, control bytes as \u00XX.
std::string json_escape(std::string_view text);

}  // namespace vantorelle::sidecar
