#pragma once
// The loopback SAT simulator (tools/sat-sim) for one test: started on an ephemeral port, with the settings
// of the test's store pointing every SAT endpoint (sat/endpoint/*) at it and sat/ca_bundle at its test CA.
// Create it after the TempEnv, so the settings land in the test's own store.
#include <QString>
#include <memory>

#include "sat_sim.h"

namespace quillan::test {

class SatSimulator {
public:
    // `data_dir`: the CFDI XML the simulator packs (may be empty).
    explicit SatSimulator(const QString& data_dir = QString());
    ~SatSimulator();
    SatSimulator(const SatSimulator&) = delete;
    SatSimulator& operator=(const SatSimulator&) = delete;

    [[nodiscard]] satsim::Simulator& sim() { return *sim_; }
    satsim::Simulator* operator->() { return sim_.get(); }

private:
    std::unique_ptr<satsim::Simulator> sim_;
};

}  // namespace quillan::test
