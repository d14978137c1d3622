/*
 * Builds an access list with one full-access entry for each of three accounts and wraps it in the
 * security attributes that pipe creation takes. The constructor returns at the first step that
 * fails; ready_ is set last, so attributes() yields null for a half-built descriptor.
 */
#include "pipe_security.h"

#include "process_user.h"

namespace vantorelle::sidecar {

namespace {

std::vector<unsigned char> well_known_sid(WELL_KNOWN_SID_TYPE type)
{
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

}  // namespace

PipeSecurity::PipeSecurity()
{
    const std::vector<unsigned char> sids[] = {
        process_user_sid(GetCurrentProcess()),
        well_known_sid(WinLocalSystemSid),
        well_known_sid(WinBuiltinAdministratorsSid),
    };
    DWORD acl_size = sizeof(ACL);
    for (const std::vector<unsigned char>& sid : sids) {
        if (sid.empty()) return;
        // The entry type already contains the first DWORD of its SID, so that is subtracted before
        // the whole SID is added: a 16-byte SID takes 12 - 4 + 16 = 24 bytes.
        acl_size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
    }
    acl_.resize(acl_size);
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return;
    for (const std::vector<unsigned char>& sid : sids) {
        PSID psid = const_cast<unsigned char*>(sid.data());
        if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, psid)) return;
    }
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return;
    if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) return;
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
}

}  // namespace vantorelle::sidecar
