// The station's own key and head, kept in its state folder: the key that signs its records
// (made at the first start, or given with --station-key or the credential station-key) and the
// head that tells how far its records went.
#pragma once

#include "record_seal.h"

#include <memory>
#include <string>
#include <vector>

namespace service {

constexpr char kStationKeyName[] = "station.key";       // the secret key in the state folder
constexpr char kHeadsName[] = "records-head.json";      // the heads in the state folder
constexpr char kStationKeyCredential[] = "station-key"; // systemd's LoadCredential= name

// Whether this build signs records (it has libsodium); else the reason it does not.
bool SigningAvailable();
const char* SigningUnavailableReason();

// The station's signer: the key from keyFile, else from the credential station-key, else the
// state folder's station.key (made, 0600, when it is not there yet; *made says so), with the
// heads of the state folder. False with the reason (never the key's contents).
bool OpenStationSigner(const std::string& keyFile, const std::string& stateDir,
                       std::shared_ptr<station::CRecordSigner>& signer, bool* made,
                       std::string& reason);

// The public key file's text of the station's key, found as OpenStationSigner finds it but
// never made. False with the reason.
bool StationPublicKeyText(const std::string& keyFile, const std::string& stateDir,
                          std::string& text, std::string& reason);

// The heads kept in `stateDir`: none when it has no heads file. False with the reason when the
// file is there but cannot be read or is not one.
bool ReadStateHeads(const std::string& stateDir, std::vector<station::CStationHead>& heads,
                    std::string& reason);

} // namespace service
