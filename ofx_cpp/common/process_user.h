// The account a process runs as, read from its token: a client checks that the sidecar it talks
// to is its own user's, and the sidecar grants its pipe to its own user only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "win_handle.h"

namespace vantorelle {

// The user SID of the process's token as raw bytes; empty when it cannot be read.
inline std::vector<unsigned char> process_user_sid(HANDLE process) {
    std::vector<unsigned char> result;
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return result;
    WinHandle token(raw_token);
    DWORD needed = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    if (needed == 0) return result;
    std::vector<unsigned char> buffer(needed);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) return result;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return result;
    const unsigned char* bytes = static_cast<const unsigned char*>(sid);
    result.assign(bytes, bytes + GetLengthSid(sid));
    return result;
}

// True when the process runs as the same user as this one.
inline bool process_runs_as_current_user(std::uint32_t process_id) {
    WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (!process) return false;
    const std::vector<unsigned char> peer = process_user_sid(process.get());
    return !peer.empty() && peer == process_user_sid(GetCurrentProcess());
}

}  // namespace vantorelle
