// A build without the records database's client (the Windows build) has no line: it says so.
#include "line_service.h"

namespace line {

const char kYieldByHourSql[] = "";

bool Available() {
    return false;
}

const char* UnavailableReason() {
    return "this build has no line page (it needs the PostgreSQL client, libpq)";
}

struct CLineService::CImpl {};

CLineService::CLineService() : m_impl(std::make_unique<CImpl>()) {}
CLineService::~CLineService() = default;

bool CLineService::Start(const CLineConfig&, const service::CServiceOptions&, std::string& reason) {
    reason = UnavailableReason();
    return false;
}

int CLineService::Port() const {
    return 0;
}

bool CLineService::AddressInUse() const {
    return false;
}

void CLineService::Stop() {}

} // namespace line
