// The line's service: the stations of a line followed over their own APIs, their yield from the
// records database and the alerts of Prometheus, on one page and one JSON answer. It only reads:
// no station is ever changed from here.
#pragma once

#include "line_config.h"
#include "station_service.h"

#include <memory>
#include <string>

namespace line {

// The query behind the page's yield table (and the README's): boxes and good boxes by station,
// slot and UTC hour since $1. A record without a slot counts under its port; a box stopped by
// the operator counts for neither, as in Prometheus's yield rules.
extern const char kYieldByHourSql[];

// Whether this build has the line; when not, why (for --help and errors).
bool Available();
const char* UnavailableReason();

class CLineService {
public:
    CLineService();
    ~CLineService();
    CLineService(const CLineService&) = delete;
    CLineService& operator=(const CLineService&) = delete;

    // Reads the stations' token files, starts following them and serves on the options' address
    // (the same listening rules as a station's); false with the reason, and nothing runs then.
    bool Start(const CLineConfig& config, const service::CServiceOptions& options,
               std::string& reason);
    int Port() const;
    bool AddressInUse() const;
    void Stop();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

} // namespace line
