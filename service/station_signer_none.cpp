// The station's key and heads in a build without libsodium: records go unsigned.
#include "station_signer.h"

namespace service {

bool SigningAvailable() {
    return false;
}

const char* SigningUnavailableReason() {
    return "this build has no libsodium: records are not signed";
}

// Takes no account of the folder: even one without a heads file gives false here, while the
// signing build answers true with no heads.
bool ReadStateHeads(const std::string&, std::vector<station::CStationHead>& heads,
                    std::string& reason) {
    heads.clear();
    reason = SigningUnavailableReason();
    return false;
}

// Drops whatever signer the caller passed in, so a false return never leaves an older one in
// place. Neither path is used, so no state folder is prepared and no key is made.
bool OpenStationSigner(const std::string&, const std::string&,
                       std::shared_ptr<station::CRecordSigner>& signer, bool* made,
                       std::string& reason) {
    signer.reset();
    *made = false;
    reason = SigningUnavailableReason();
    return false;
}

bool StationPublicKeyText(const std::string&, const std::string&, std::string& text,
                          std::string& reason) {
    text.clear();
    reason = SigningUnavailableReason();
    return false;
}

} // namespace service
