// Builds without prometheus-cpp (the Windows cross build) serve no /metrics.
#include "service_metrics.h"
#include "station_service.h"

namespace service {

std::unique_ptr<CServiceMetrics> MakeServiceMetrics(const std::string& /*station*/) {
    return nullptr;
}

bool HasMetrics() {
    return false;
}

} // namespace service
