// The station's key and heads in its state folder.
#include "station_signer.h"

#include "secret_file.h"
#include "service_os.h"
#include "station_key.h"
#include "station_service.h"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace service {

namespace {

constexpr std::size_t kMaxKeyFile = 4096;      // bytes: a key file is two short lines
constexpr std::size_t kMaxHeadsFile = 1 << 20; // bytes: a head is one short object

// Where the key comes from, in the order the options win.
struct CKeySource {
    std::string path;
    SecretAccess access = SecretAccess::OwnerOnly;
    bool stateFolder = false;
    std::string name; // how messages name it
};

CKeySource FindKey(const std::string& keyFile, const std::string& stateDir) {
    if (!keyFile.empty()) {
        return {keyFile, SecretAccess::OwnerOnly, false, "--station-key " + keyFile};
    }
    if (const std::string path = Credential(kStationKeyCredential); !path.empty()) {
        // systemd hands credentials over readable by the service's group in some versions.
        return {path, SecretAccess::OwnerAndGroup, false, "the credential " + path};
    }
    const std::string path = stateDir + "/" + kStationKeyName;
    return {path, SecretAccess::OwnerOnly, true, path};
}

bool ReadKey(const CKeySource& source, signing::CStationKey& key, std::string& reason) {
    std::string text;
    if (!ReadSecretFile(source.path, source.access, kMaxKeyFile, text, reason)) {
        return false;
    }
    std::string error;
    const bool parsed = key.Parse(text, error);
    std::fill(text.begin(), text.end(), '\0');
    if (!parsed) {
        reason = source.name + ": " + error;
    }
    return parsed;
}

bool Exists(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

} // namespace

bool SigningAvailable() {
    return true;
}

const char* SigningUnavailableReason() {
    return "";
}

bool ReadStateHeads(const std::string& stateDir, std::vector<station::CStationHead>& heads,
                    std::string& reason) {
    heads.clear();
    const std::string path = stateDir + "/" + kHeadsName;
    if (!Exists(path)) {
        return true;
    }
    std::string why;
    if (!IsOwnFile(stateDir, kHeadsName, why)) {
        reason = why;
        return false;
    }
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::string text(kMaxHeadsFile + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad() || text.size() > kMaxHeadsFile) {
        reason = path + ": cannot be read";
        return false;
    }
    std::string error;
    if (!station::ParseHeads(text, heads, error)) {
        reason = path + ": " + error;
        return false;
    }
    return true;
}

bool OpenStationSigner(const std::string& keyFile, const std::string& stateDir,
                       std::shared_ptr<station::CRecordSigner>& signer, bool* made,
                       std::string& reason) {
    *made = false;
    if (!PrepareStateDir(stateDir, reason)) {
        reason = "the state folder " + reason;
        return false;
    }
    auto key = std::make_shared<signing::CStationKey>();
    const CKeySource source = FindKey(keyFile, stateDir);
    if (source.stateFolder && !Exists(source.path)) {
        // The first start: a key of the station's own, written once and never replaced.
        if (!key->Make(reason)) {
            return false;
        }
        std::string text = key->SecretFileText();
        bool exists = false;
        const bool created = CreateFileOnce(stateDir, kStationKeyName, text, &exists, reason);
        std::fill(text.begin(), text.end(), '\0');
        if (!created && !exists) {
            return false;
        }
        *made = created;
        if (exists) {
            // Another start made it first: that one is the station's key.
            key = std::make_shared<signing::CStationKey>();
        }
    }
    if (!*made && !ReadKey(source, *key, reason)) {
        return false;
    }
    std::vector<station::CStationHead> heads;
    if (!ReadStateHeads(stateDir, heads, reason)) {
        return false;
    }
    signer = std::make_shared<station::CRecordSigner>();
    const signing::CPublicKey& pub = key->Public();
    signer->keyId = signing::KeyIdText(pub.keyId);
    std::string publicText = signing::PublicKeyFileText(pub, "");
    publicText.pop_back();
    signer->publicKeyLine = publicText.substr(publicText.rfind('\n') + 1);
    signer->heads = heads;
    signer->sign = [key](const std::string& chain) { return key->Sign(chain); };
    // The core calls it from its loop alone; the lock keeps the heads whole all the same.
    auto kept = std::make_shared<std::pair<std::mutex, std::vector<station::CStationHead>>>();
    kept->second = heads;
    signer->saveHead = [kept, stateDir](const station::CStationHead& head, std::string& why) {
        std::lock_guard<std::mutex> lock(kept->first);
        station::SetHead(kept->second, head);
        return ReplaceFileAtomically(stateDir, kHeadsName, station::HeadsFileText(kept->second),
                                     why);
    };
    return true;
}

bool StationPublicKeyText(const std::string& keyFile, const std::string& stateDir,
                          std::string& text, std::string& reason) {
    const CKeySource source = FindKey(keyFile, stateDir);
    if (source.stateFolder && !Exists(source.path)) {
        reason = "the station has no key yet: " + source.path +
                 " is made when it first starts (or give one with --station-key FILE)";
        return false;
    }
    signing::CStationKey key;
    if (!ReadKey(source, key, reason)) {
        return false;
    }
    // The key file's base64 line alone: a file of it is a key file (its comment is optional).
    std::string file = signing::PublicKeyFileText(key.Public(), "");
    file.pop_back();
    text = file.substr(file.rfind('\n') + 1) + "\n";
    return true;
}

} // namespace service
