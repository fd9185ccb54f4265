// The limits the tool and boardrun share: what the tool prints as passing is what boardrun judges
// and what the record's measurement carries (the report draws it from the record).
#pragma once

namespace shared_limits {

constexpr int gps_strong_cn = 44; // dB-Hz: a satellite heard above it passes GPS

} // namespace shared_limits
