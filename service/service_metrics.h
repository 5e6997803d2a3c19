// The station's metrics in Prometheus' text format: counters fed from the core's events, gauges
// read from a snapshot at each scrape. Builds without a metrics library serve none.
#pragma once
#include "station_core.h"

#include <memory>
#include <string>

namespace service {

class CServiceMetrics {
public:
    virtual ~CServiceMetrics() = default;
    // Every event of the core, once, in order.
    virtual void OnEvent(const station::CStationEvent& event) = 0;
    // The whole exposition, with the gauges of `snapshot`.
    virtual std::string Text(const station::CStationSnapshot& snapshot, std::size_t streams) = 0;
};

// Null when this build has no metrics. `station` is the station's name, on every series.
std::unique_ptr<CServiceMetrics> MakeServiceMetrics(const std::string& station);

} // namespace service
