// The API's JSON and CSV, from the core's snapshot, events and records.
#include "service_json.h"

#include "record_fields.h"

#include "stb_version.h"

namespace service {

namespace {

// An empty text becomes JSON null, so the key stays in the object and a reader tells "none" from a
// value by type.
nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

// A negative number stands for "not known" and becomes null; 0.0 is a real value and stays a
// number.
nlohmann::json SecondsOrNull(double s) {
    return s < 0.0 ? nlohmann::json() : nlohmann::json(s);
}

// Cuts at the last separator of either kind, so "a\b/c.bin" gives "c.bin". A path without a
// separator comes back whole, and one that ends in a separator gives an empty name.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One CSV field: quoted when it must be, and a text that a spreadsheet would take for a formula
// is kept as text.
std::string CsvField(const nlohmann::json& value) {
    if (value.is_null()) {
        return std::string();
    }
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // Only JSON strings get the apostrophe: the text "=1+1" becomes "'=1+1", while the number -5
    // stays -5. This comes before the quoting, so that the apostrophe lands inside the quotes.
    if (value.is_string() && !text.empty() &&
        std::string("=+-@\t\r").find(text.front()) != std::string::npos) {
        text.insert(text.begin(), '\'');
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    // A quote within the field is doubled, so a"b is written as "a""b".
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

} // namespace

// The name follows the channel's own state, except that a channel whose words are "idle" is
// reported as idle once the station has ended, whatever its state still says. Both conditions are
// needed: an ended station's other channels keep the name of their state.
std::string ChannelStateName(const station::CChannelSnapshot& c, station::StationState station) {
    if (station == station::StationState::Ended && c.words == "idle") {
        return "idle";
    }
    // There is no default label, so a compiler that checks switches over enums can point out a
    // state without a name here. A value outside the enum falls through to the return at the end.
    switch (c.view.state) {
    case station::ChannelState::Waiting:
        return "waiting";
    case station::ChannelState::RemoveBox:
        return "remove-box";
    case station::ChannelState::Searching:
        return "searching";
    case station::ChannelState::Digest:
        return "digest";
    case station::ChannelState::Sending:
        return "sending";
    case station::ChannelState::Flashing:
        return "flashing";
    case station::ChannelState::Ok:
        return "ok";
    case station::ChannelState::Failed:
        return "failed";
    case station::ChannelState::PortLost:
        return "port-lost";
    case station::ChannelState::PortMissing:
        return "port-missing";
    case station::ChannelState::PortInUse:
        return "port-in-use";
    case station::ChannelState::PortDenied:
        return "port-denied";
    }
    return "waiting";
}

// An upload that came without a name falls back to the last part of its path. The signed comment
// is null when there is no signer, not when the comment is empty: a signed file with an empty
// comment gives "".
nlohmann::json FileJson(const station::CFileFacts& f) {
    // An uploaded file is kept under a name of the station's: the name it came with is its own.
    const station::CImageOrigin& o = f.origin;
    const bool uploaded = o.uploaded;
    return {{"name", uploaded && !o.originalName.empty() ? o.originalName : BaseName(f.path)},
            {"path", f.path},
            {"size", f.size},
            {"target_id", f.targetId},
            {"image_crc", f.imageCrc},
            {"header_crc", f.headerCrc},
            {"sha256", f.sha256},
            {"source", uploaded ? "uploaded" : "named"},
            {"upload", uploaded ? nlohmann::json{{"at", TextOrNull(o.uploadedAt)},
                                                 {"by", TextOrNull(o.uploadedBy)},
                                                 {"name", TextOrNull(o.originalName)}}
                                : nlohmann::json()},
            // Who signed it, when the station checks signatures; null when it does not.
            {"signer_key_id", TextOrNull(f.signerKeyId)},
            {"signed_comment",
             f.signerKeyId.empty() ? nlohmann::json() : nlohmann::json(f.signedComment)}};
}

// Builds the whole status object from one snapshot. The sequence number is not part of the
// snapshot: the caller passes it in, and it goes out unchanged.
nlohmann::json StationJson(const station::CStationSnapshot& s, std::uint64_t seq) {
    nlohmann::json channels = nlohmann::json::array();
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
        const station::CChannelSnapshot& c = s.channels[i];
        // The index is the channel's place in the snapshot's list, counted from 0. The station's
        // state goes along because an ended station changes how an idle channel is named.
        channels.push_back({{"index", i},
                            {"slot", TextOrNull(c.slot)},
                            {"port", c.port},
                            {"stable", TextOrNull(c.stable)},
                            {"state", ChannelStateName(c, s.state)},
                            {"words", c.words},
                            {"result", TextOrNull(c.view.result)},
                            {"percent", c.view.percent},
                            {"box_s", SecondsOrNull(c.view.boxSeconds)},
                            {"eta_s", SecondsOrNull(c.view.etaSeconds)},
                            {"good", c.view.good},
                            {"failed", c.view.failed},
                            {"last_message", TextOrNull(c.lastMessage)},
                            {"serial", TextOrNull(c.view.serial)},
                            {"serial_wanted", c.view.serialWanted},
                            {"repeat_of", TextOrNull(c.repeatOf)}});
    }
    // Keys stay present when there is nothing to tell: key, file and database become null as a
    // whole. A null database means uploading is not enabled, whereas an enabled one without a
    // connection is an object that says "not connected".
    return {{"api", 1},
            {"version", kStbVersion},
            {"host", s.host},
            {"station", s.station},
            {"operator", TextOrNull(s.operatorName)},
            {"key", s.keyId.empty()
                        ? nlohmann::json()
                        : nlohmann::json{{"key_id", s.keyId}, {"public_key", s.publicKey}}},
            {"started", station::IsoTime(s.started)},
            {"state", station::StateName(s.state)},
            {"seq", seq},
            {"file", s.hasFile ? FileJson(s.file) : nlohmann::json()},
            {"total", s.total.Json()},
            {"boxes_per_hour",
             s.boxesPerHour < 0.0 ? nlohmann::json() : nlohmann::json(s.boxesPerHour)},
            {"uptime_s", s.uptimeSeconds},
            {"record_fault", TextOrNull(s.recordFault)},
            {"pending_records", s.pendingRecords},
            {"held", s.held},
            {"database",
             s.upload.enabled
                 ? nlohmann::json{{"state", s.upload.connected ? "connected" : "not connected"},
                                  {"pending", s.upload.pending},
                                  {"fault", TextOrNull(s.upload.fault)}}
                 : nlohmann::json()},
            {"channels", channels}};
}

// Starts from the event's own JSON and then sets "channel", replacing any value already there. A
// negative channel, an event tied to no channel, becomes null; channel 0 stays 0.
nlohmann::json EventJson(const station::CStationEvent& e) {
    nlohmann::json j = e.Json();
    j["channel"] = e.channel >= 0 ? nlohmann::json(e.channel) : nlohmann::json();
    return j;
}

// The order of the names here must match the order in which RecordCsvLine writes its values, or
// values land under the wrong heading. Column names go out as they are, without CsvField's
// quoting.
std::string RecordsCsvHeader() {
    std::string line;
    for (const std::string& column : records::CsvColumns()) {
        line += (line.empty() ? "" : ",") + column;
    }
    return line + "\r\n";
}

// Each line has the same number of fields whatever the record holds: a missing or null value
// leaves its field empty but keeps its comma, so later values stay in their columns.
std::string RecordCsvLine(const nlohmann::json& record) {
    std::string line;
    // A flag and not line.empty(), as the header uses: the first value may itself be empty. A
    // record without its first field, and with "x" in the second, must begin ",x".
    bool first = true;
    // The fields' columns, then the phases' (the columns readers know by place come first).
    static const std::vector<const records::CFieldInfo*> fields = records::CsvFields();
    // The list is built on the first call and kept for later ones, since it does not depend on the
    // record.
    for (const records::CFieldInfo* field : fields) {
        const auto it = record.find(field->name);
        line += (first ? "" : ",") + (it == record.end() ? std::string() : CsvField(*it));
        first = false;
    }
    // When the phases are missing or are not an object, the loop still runs over the full table
    // and writes an empty field for each phase.
    const auto phases = record.find(records::Name(records::Field::Phases));
    for (const records::CPhaseInfo& phase : records::kPhases) {
        std::string value;
        if (phases != record.end() && phases->is_object()) {
            const auto it = phases->find(phase.name);
            if (it != phases->end()) {
                value = CsvField(*it);
            }
        }
        line += "," + value;
    }
    return line + "\r\n";
}

} // namespace service
